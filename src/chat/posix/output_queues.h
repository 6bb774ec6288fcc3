/* Everything quillmoot-chat writes to standard output and standard error, the line editor's
 * drawing included, waits in a queue; only the one wait point writes it, through descriptors that
 * never block, so that a terminal that stops reading (Ctrl+S, a pty nobody reads) or a stalled
 * pipe holds up nothing. Standard error shares standard output's queue when both are the same
 * file, so that reports and lines stay in order. */
#ifndef QUILLMOOT_CHAT_OUTPUT_QUEUES_H
#define QUILLMOOT_CHAT_OUTPUT_QUEUES_H

#include <cstdio>
#include <string>

enum Output {
    STANDARD_OUTPUT,
    STANDARD_ERROR
};

/* Sets the queues up once, before anything is written: a terminal is written through a
 * non-blocking descriptor of its own, anything else through its own descriptor made non-blocking. */
void OpenOutputs();
/* Whether the output goes to a terminal (display text is then written in its encoding). */
bool OnTerminal(Output output);
/* Whether standard error goes where standard output goes, through the same queue. */
bool ErrorsJoinOutput();
/* Queues bytes for the output, to be written as it takes them. */
void QueueBytes(Output output, const std::string& bytes);
/* A stdio stream, unbuffered, whose writes join the output's queue; it lasts until CloseOutputs. */
FILE* QueueStream(Output output);
/* Bytes that must reach the terminal of standard output at the end, even when what waits for it
 * is dropped: what gives the terminal's modes back. */
void SetTerminalRestore(const std::string& bytes);
/* Writes what the outputs take now, never waiting. Returns the bytes still queued, or -1 when
 * standard output has failed (*error set); standard error failing drops what waits for it. */
long WriteOutputs(std::string* error);
/* Puts the descriptors that have bytes queued in fds (at most two); returns how many. */
int WaitingDescriptors(int* fds);
/* Writes what the outputs take at once, and gives them back as they were found. A terminal that
 * took less is first given its output again (Ctrl+S let go), what waits in it is discarded, and
 * the restore bytes are written; anything else left queued is dropped. */
void CloseOutputs();

#endif
