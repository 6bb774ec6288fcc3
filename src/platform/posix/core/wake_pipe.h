/*
 * What wakes the dialog's loop: closing signals (SIGINT, SIGTERM, SIGHUP), a resized terminal
 * (SIGWINCH) and EndDialog from another thread, each as one byte on a pipe the loop watches.
 */
#ifndef QUILLMOOT_WAKE_PIPE_H
#define QUILLMOOT_WAKE_PIPE_H

#include <signal.h>

enum {
    WAKE_CLOSE = 'c',
    WAKE_RESIZE = 'w',
    WAKE_END = 'e'
};
enum {
    CAUGHT_SIGNALS = 4
};

/* Makes the wake-up pipe, once; its end to read, or -1 when it cannot be made. */
int OpenWakePipe(void);
/* Puts one reason on the pipe; safe in a signal handler. */
void WakeDialogLoop(char reason);
/*
 * Blocks the closing signals until a dialog catches them: called first thing in a process, it
 * makes one that comes before the dialog shows close the dialog as soon as it does.
 */
void HoldClosingSignals(void);
/* Turns the closing and resize signals into wake-ups until RestoreSignals, and lets them in. */
void CatchSignals(struct sigaction previous[CAUGHT_SIGNALS], sigset_t* previousMask);
/* Puts back the handlers and the signal mask, and drops any wake-up still on the pipe. */
void RestoreSignals(const struct sigaction previous[CAUGHT_SIGNALS], const sigset_t* previousMask);

#endif
