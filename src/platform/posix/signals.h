/*
 * What wakes the dialog's loop: closing signals (SIGINT, SIGTERM, SIGHUP), a resized terminal
 * (SIGWINCH) and EndDialog from another thread, each as one byte on a pipe the loop watches.
 */
#ifndef QUILLMOOT_SIGNALS_H
#define QUILLMOOT_SIGNALS_H

#include <signal.h>

enum { WAKE_CLOSE = 'c', WAKE_RESIZE = 'w', WAKE_END = 'e' };
enum { CAUGHT_SIGNALS = 4 };

/* Makes the wake-up pipe, once; its end to read, or -1 when it cannot be made. */
int OpenWakePipe(void);
/* Puts one reason on the pipe; safe in a signal handler. */
void WakeDialogLoop(char reason);
/* Turns the closing and resize signals into wake-ups until RestoreSignals. */
void CatchSignals(struct sigaction previous[CAUGHT_SIGNALS]);
void RestoreSignals(const struct sigaction previous[CAUGHT_SIGNALS]);

#endif
