/* The caught signals: flags set by their handlers, and the one wait that lets them in. */
#include "signals.h"

#include <csignal>
#include <poll.h>

static volatile sig_atomic_t quitSignal = 0;
static volatile sig_atomic_t resizeSignal = 0;
static sigset_t waitMask; /* the mask during the wait: the caught signals let in */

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

int WaitWithSignals(pollfd* fds, unsigned long count, int timeoutMs)
{
    if (quitSignal != 0)
        return 0;
    timespec timeout = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    return ppoll(fds, count, timeoutMs < 0 ? nullptr : &timeout, &waitMask);
}

/* Catches signalNumber with handler, blocked outside the wait. */
static void Catch(int signalNumber, void (*handler)(int), sigset_t* blocked)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
    sigaddset(blocked, signalNumber);
    sigdelset(&waitMask, signalNumber);
}

void CatchSignals()
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigprocmask(SIG_SETMASK, nullptr, &waitMask);
    Catch(SIGINT, OnQuit, &blocked);
    Catch(SIGTERM, OnQuit, &blocked);
    Catch(SIGHUP, OnQuit, &blocked);
    Catch(SIGWINCH, OnResize, &blocked);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}
