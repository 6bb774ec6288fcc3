/* The signals quillmoot-chat catches on POSIX: those that end it and the terminal's resize. They
 * are blocked except in the one wait, so none is lost while the client is busy elsewhere, and
 * each ends that wait at once. */
#ifndef QUILLMOOT_CHAT_SIGNALS_H
#define QUILLMOOT_CHAT_SIGNALS_H

struct pollfd;

/* Catches SIGINT, SIGTERM, SIGHUP and SIGWINCH from now on, blocked outside WaitWithSignals, and
 * ignores SIGPIPE. */
void CatchSignals();
/* Whether SIGINT, SIGTERM or SIGHUP has come: the user is leaving. */
bool QuitRequested();
/* Whether the terminal has changed size since the last call. */
bool TakeResize();
/* Waits in poll for fds as ppoll does, with the caught signals let in only during the wait; at
 * once (returning 0) once the user is leaving. */
int WaitWithSignals(struct pollfd* fds, unsigned long count, int timeoutMs);

#endif
