/* Entry point and main dialog: the process lives exactly as long as the dialog. */
#include "../quillmoot.h"

/* Starts the relay server when the dialog opens and ends the dialog when the user closes it. */
INT_PTR CALLBACK MainDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    (void)wParam;
    (void)lParam;
    switch (message) {
        case WM_INITDIALOG:
            CreateThread(NULL, 0, ServerThreadProc, hwnd, 0, NULL);
            return TRUE;
        case WM_CLOSE:
            EndDialog(hwnd, 0);
            return TRUE;
    }
    return FALSE;
}

/* Shows the main dialog; its result, 0 or -1 if it could not be made, is the exit code. */
int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nShowCmd)
{
    (void)hPrevInstance;
    (void)lpCmdLine;
    (void)nShowCmd;
    return (int)DialogBoxParamA(hInstance, MAKEINTRESOURCE(IDD_MAIN), NULL, MainDlgProc, 0);
}
