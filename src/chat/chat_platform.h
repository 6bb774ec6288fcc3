/* Everything quillmoot-chat's core asks of the platform, with the rule each call keeps.
 * posix/ and win32/ each implement all of it; CMake builds the one folder that fits. No call
 * waits for the user or a reader of the output, except PlatformWait, which also watches for the
 * user's quit: what is shown or reported is queued, and written at that one wait point as the
 * output takes it. Only PlatformConnect waits for the peer, bounded, and watches for the quit too.
 * (win32/ writes the console and pipes as lines are shown: a reader that never reads holds it
 * there, and the quit then ends the process from its handler, win32/main.cpp.) */
#ifndef QUILLMOOT_CHAT_PLATFORM_H
#define QUILLMOOT_CHAT_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

enum ConnectOutcome {
    CONNECTED,
    NO_SUCH_HOST,
    NOT_CONNECTED,
    CONNECT_QUIT
};
enum InputOutcome {
    INPUT_OPEN,
    INPUT_ENDED
};
enum ChatEvent {
    EVENT_RECEIVE = 1, /* the socket has bytes, or its end */
    EVENT_SEND = 2,    /* the socket takes more bytes */
    EVENT_INPUT = 4,   /* the user's input has something */
    EVENT_OUTPUT = 8,  /* an output with bytes queued takes more */
    EVENT_QUIT = 16    /* the user asked to leave (Ctrl+C, SIGTERM, the console closing) */
};

/* How long one attempt to connect may take. */
constexpr int CONNECT_TIMEOUT_MS = 10000;
/* The most one read takes, of the socket or of standard input: a burst of texts or a paste in few. */
constexpr size_t READ_CHUNK = 65536;

/* Sockets and the outputs are ready to use; false (with *error set) when they cannot be. */
bool PlatformStart(std::string* error);
/* Resolves host to an IPv4 address and connects, at most CONNECT_TIMEOUT_MS an address; on
 * failure *error holds the system's reason. CONNECT_QUIT: the user asked to leave meanwhile. */
ConnectOutcome PlatformConnect(const std::string& host, unsigned short port, std::string* error);
/* Closes the connection, so that PlatformConnect can make a new one. */
void PlatformDisconnect();
/* Takes the user's input from now on (on a terminal, line editing behind prompt), or with
 * readInput false never touches standard input. */
void PlatformOpenInput(const std::string& prompt, bool readInput);
/* Sends what the socket takes of data now. Returns how many bytes it took (fewer than size:
 * wait for EVENT_SEND), or -1 when the connection is gone (*error set). */
long PlatformSend(const char* data, size_t size, std::string* error);
/* Tells the server that nothing more will come, so that it closes its end. */
void PlatformFinishSending();
/* Bytes received (at most size), 0 when the server has closed, -1 when the connection failed
 * (*error set), or -2 when nothing is there after all. */
long PlatformReceive(char* buffer, size_t size, std::string* error);
/* Waits at most timeoutMs (-1: no limit) until one of the ChatEvent bits in wanted is ready,
 * or the quit; returns the ready bits, 0 on time-out. EVENT_QUIT is always watched. */
int PlatformWait(int wanted, int timeoutMs);
/* Appends what the user has given: typed lines once finished, each with a line end (every
 * line of a multi-line paste); piped input as it comes. Takes a bounded slice of the input a
 * call, so that a paste leaves the socket and the quit looked at in between. INPUT_ENDED once
 * the input has ended (Ctrl+D, Ctrl+Z Enter, end of the pipe) and everything before it is in *bytes. */
InputOutcome PlatformReadInput(std::string* bytes);
/* Shows display lines (UTF-8, each ending in LF): on a terminal in its encoding, above the line
 * being typed, which stays as it was; elsewhere as UTF-8. */
void PlatformShow(const std::string& lines);
/* Writes what the outputs take now of what is queued for them. Returns the bytes still queued,
 * or -1 when standard output has failed (*error set). */
long PlatformFlushOutput(std::string* error);
/* Puts one line on standard error, on a line of its own, clear of the line being typed. */
void PlatformReport(const std::string& line);
/* Whether standard error is where standard output goes (the same terminal, pipe or file), so
 * that a report shows among the lines shown. */
bool PlatformReportsInOutput();
/* Milliseconds from a fixed point, never going back. */
uint64_t PlatformNow();
/* The licence this build of the program is distributed under, one line. */
const char* PlatformLicence();
/* Gives the terminal and the outputs back as they were, writing what they take at once of what is
 * still queued; a line half typed stays shown, on a line of its own. The last call before the
 * process ends. */
void PlatformStop();

#endif
