/*
 * Signals become window messages: a handler only puts a byte on the dialog loop's pipe, and
 * the loop, on the dialog's thread, sends WM_CLOSE or has the view redraw. The other threads
 * of the layer block every signal, so the handlers interrupt nobody but the dialog's thread.
 */
#include "wake_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

static const int CAUGHT[CAUGHT_SIGNALS] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};
static int wakePipe[2] = {-1, -1};

int OpenWakePipe(void)
{
    if (wakePipe[0] < 0 && pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        wakePipe[0] = wakePipe[1] = -1;
    return wakePipe[0];
}

void WakeDialogLoop(char reason)
{
    int saved = errno;
    ssize_t ignored = write(wakePipe[1], &reason, 1); /* a full pipe already holds a wake-up */
    (void)ignored;
    errno = saved;
}

static void OnSignal(int number)
{
    WakeDialogLoop(number == SIGWINCH ? WAKE_RESIZE : WAKE_CLOSE);
}

/* The signals that close the dialog. */
static sigset_t ClosingSignals(void)
{
    sigset_t closing;
    sigemptyset(&closing);
    for (int i = 0; i < CAUGHT_SIGNALS; i++)
        if (CAUGHT[i] != SIGWINCH)
            sigaddset(&closing, CAUGHT[i]);
    return closing;
}

void HoldClosingSignals(void)
{
    sigset_t closing = ClosingSignals();
    sigprocmask(SIG_BLOCK, &closing, NULL);
}

void CatchSignals(struct sigaction previous[CAUGHT_SIGNALS], sigset_t* previousMask)
{
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < CAUGHT_SIGNALS; i++)
        sigaction(CAUGHT[i], &action, &previous[i]);
    sigset_t closing = ClosingSignals();
    pthread_sigmask(SIG_UNBLOCK, &closing, previousMask); /* one held until now is handled here */
}

/* Reads away every wake-up left on the pipe, so that none reaches a later dialog. */
static void DrainWakePipe(void)
{
    char reasons[64];
    while (read(wakePipe[0], reasons, sizeof reasons) > 0) {
    }
}

void RestoreSignals(const struct sigaction previous[CAUGHT_SIGNALS], const sigset_t* previousMask)
{
    pthread_sigmask(SIG_SETMASK, previousMask, NULL);
    for (int i = 0; i < CAUGHT_SIGNALS; i++)
        sigaction(CAUGHT[i], &previous[i], NULL);
    DrainWakePipe();
}
