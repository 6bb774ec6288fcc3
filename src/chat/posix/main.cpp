/* quillmoot-chat's entry on POSIX: the locale and the signals, then the core. */
#include "../session.h"
#include "process.h"

#include <clocale>
#include <csignal>

static volatile sig_atomic_t quitSignal = 0;
static volatile sig_atomic_t resizeSignal = 0;

static void OnQuit(int)
{
    quitSignal = 1;
}
static void OnResize(int)
{
    resizeSignal = 1;
}

bool QuitRequested()
{
    return quitSignal != 0;
}

bool TakeResize()
{
    bool resized = resizeSignal != 0;
    resizeSignal = 0;
    return resized;
}

/* No SA_RESTART: a signal ends the wait in poll, so the loop sees it at once. */
static void Catch(int signalNumber, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    Catch(SIGINT, OnQuit);
    Catch(SIGTERM, OnQuit);
    Catch(SIGHUP, OnQuit);
    Catch(SIGWINCH, OnResize);
    std::signal(SIGPIPE, SIG_IGN);
    return ChatMain(argc, argv);
}
