/* What quillmoot-chat's POSIX files share: the signals the process has caught, and the
 * console's input descriptor and size change. */
#ifndef QUILLMOOT_CHAT_PROCESS_H
#define QUILLMOOT_CHAT_PROCESS_H

/* Whether SIGINT, SIGTERM or SIGHUP has come: the user is leaving. */
bool QuitRequested();
/* Whether the terminal has changed size since the last call. */
bool TakeResize();
/* The line editor takes the terminal's new size. */
void ConsoleResized();

#endif
