/* quillmoot-chat's entry on Windows: the command line in UTF-8, Ctrl+C and the console's
 * closing, then the core. */
#include "../session.h"
#include "wait_handles.h"

#include <shellapi.h>
#include <string>
#include <vector>

/* How long the main thread has to leave after a quit before the process is ended for it (it can
 * be held in a write to a pipe that nobody reads). */
constexpr DWORD QUIT_GRACE_MS = 700;

static HANDLE quitEvent = nullptr;
static HANDLE leftEvent = nullptr; /* the core has returned */

HANDLE QuitEvent()
{
    return quitEvent;
}

static BOOL WINAPI OnConsoleControl(DWORD)
{
    SetEvent(quitEvent);
    if (WaitForSingleObject(leftEvent, QUIT_GRACE_MS) == WAIT_TIMEOUT)
        TerminateProcess(GetCurrentProcess(), 0);
    return TRUE;
}

static std::string Utf8(const wchar_t* wide)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string text(size > 0 ? size - 1 : 0, '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], size, nullptr, nullptr);
    return text;
}

int main()
{
    quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    leftEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    /* The arguments as UTF-8, as typed lines are, rather than in the ANSI code page. */
    int argc = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(Utf8(wide[i]));
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    int code = ChatMain(argc, argv.data());
    SetEvent(leftEvent);
    return code;
}
