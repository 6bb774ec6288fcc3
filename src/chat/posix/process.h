/* What quillmoot-chat's POSIX files share: the signals the process has caught, and the line
 * editor's state, which both the input and the output side look at. */
#ifndef QUILLMOOT_CHAT_PROCESS_H
#define QUILLMOOT_CHAT_PROCESS_H

#include <string>

/* Whether SIGINT, SIGTERM or SIGHUP has come: the user is leaving. */
bool QuitRequested();
/* Whether the terminal has changed size since the last call. */
bool TakeResize();
/* The line editor takes the terminal's new size. */
void ConsoleResized();
/* Waits in poll for fds as ppoll does, with the caught signals let in only during the wait. */
int WaitWithSignals(struct pollfd* fds, unsigned long count, int timeoutMs);

/* Whether readline owns the terminal: standard input and output are both terminals. */
bool Editing();
/* Writes UTF-8 text to the terminal in its encoding, above the line being typed, which is then
 * drawn again as it was. */
void WriteAbovePrompt(int fd, const std::string& utf8);
/* Standard output's descriptor while lines wait to be written to it, else -1. */
int OutputWaiting();
/* Gives standard output its flags back. */
void RestoreOutput();

#endif
