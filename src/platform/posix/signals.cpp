/*
 * Signals become window messages: a handler only puts a byte on the dialog loop's pipe, and
 * the loop, on the dialog's thread, sends WM_CLOSE or repaints. The other threads of the layer
 * block every signal, so the handlers interrupt nobody but the dialog's thread.
 */
#include "signals.h"

#include <errno.h>
#include <fcntl.h>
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

void CatchSignals(struct sigaction previous[CAUGHT_SIGNALS])
{
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < CAUGHT_SIGNALS; i++)
        sigaction(CAUGHT[i], &action, &previous[i]);
}

void RestoreSignals(const struct sigaction previous[CAUGHT_SIGNALS])
{
    for (int i = 0; i < CAUGHT_SIGNALS; i++)
        sigaction(CAUGHT[i], &previous[i], NULL);
}
