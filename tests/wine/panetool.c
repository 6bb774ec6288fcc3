/*
 * Looks at a running Quillmoot window from outside, as a test would: finds the dialog by its
 * caption and talks to it with messages that time out instead of waiting for ever.
 *   panetool text         prints the log pane's text, byte for byte
 *   panetool close        sends WM_CLOSE to the dialog
 *   panetool key esc|enter  posts that key to the pane, as a user's key press reaches it
 *   panetool window       prints the dialog's style, its size, its client area's size and where it
 *                         stands on the screen
 * Exit code 0 on success, 2 when no Quillmoot window exists, 3 when it does not answer.
 */
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#define IDC_LOG 1000
#define ANSWER_MS 5000

static int PrintPaneText(HWND dialog)
{
    static char text[65536];
    DWORD_PTR length = 0;
    HWND pane = GetDlgItem(dialog, IDC_LOG);
    if (!SendMessageTimeoutA(pane, WM_GETTEXT, sizeof text, (LPARAM)text, SMTO_ABORTIFHUNG, ANSWER_MS,
                             &length))
        return 3;
    _setmode(_fileno(stdout), _O_BINARY);
    fwrite(text, 1, length, stdout);
    return 0;
}

static int PrintDialogWindow(HWND dialog)
{
    RECT window, client, work;
    GetWindowRect(dialog, &window);
    GetClientRect(dialog, &client);
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    printf("style=%08lx exstyle=%08lx width=%ld height=%ld clientwidth=%ld clientheight=%ld left=%ld top=%ld "
           "workwidth=%ld workheight=%ld\n",
           (unsigned long)GetWindowLongA(dialog, GWL_STYLE),
           (unsigned long)GetWindowLongA(dialog, GWL_EXSTYLE), window.right - window.left,
           window.bottom - window.top, client.right, client.bottom, window.left - work.left,
           window.top - work.top, work.right - work.left, work.bottom - work.top);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    HWND dialog = FindWindowA(NULL, "Quillmoot");
    if (dialog == NULL)
        return 2;
    if (strcmp(argv[1], "text") == 0)
        return PrintPaneText(dialog);
    if (strcmp(argv[1], "window") == 0)
        return PrintDialogWindow(dialog);
    if (strcmp(argv[1], "close") == 0) {
        DWORD_PTR ignored;
        return SendMessageTimeoutA(dialog, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, ANSWER_MS, &ignored) ? 0 : 3;
    }
    if (strcmp(argv[1], "key") == 0 && argc == 3) {
        WPARAM key = strcmp(argv[2], "esc") == 0 ? VK_ESCAPE : VK_RETURN;
        HWND pane = GetDlgItem(dialog, IDC_LOG);
        PostMessageA(pane, WM_KEYDOWN, key, 1);
        PostMessageA(pane, WM_KEYUP, key, 0xC0000001);
        return 0;
    }
    return 1;
}
