/* Everything quillmoot-chat's core asks of the platform, with the rule each call keeps.
 * posix/ and win32/ each implement all of it; CMake builds the one folder that fits. */
#ifndef QUILLMOOT_CHAT_PLATFORM_H
#define QUILLMOOT_CHAT_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum ConnectOutcome {
    CONNECTED,
    NO_SUCH_HOST,
    NOT_CONNECTED
};
enum InputOutcome {
    INPUT_OPEN,
    INPUT_ENDED
};
enum ChatEvent {
    EVENT_SOCKET = 1,
    EVENT_INPUT = 2,
    EVENT_QUIT = 4
};

/* Sockets are ready to use; false (with *error set) when they cannot be. */
bool PlatformStart(std::string* error);
/* Resolves host to an IPv4 address and connects; on failure *error holds the system's reason. */
ConnectOutcome PlatformConnect(const std::string& host, unsigned short port, std::string* error);
/* Takes the user's input from now on: on a terminal, line editing behind prompt. */
void PlatformOpenInput(const std::string& prompt);
/* Sends all of data, waiting as long as the system needs; false when the connection is gone. */
bool PlatformSend(const std::string& data);
/* Tells the server that nothing more will come, so that it closes its end. */
void PlatformFinishSending();
/* Bytes received (at most size, without waiting), 0 when the server has closed, -1 when the
 * connection failed (*error set), or -2 when nothing is there after all. */
long PlatformReceive(char* buffer, size_t size, std::string* error);
/* Waits at most timeoutMs (-1: no limit) for the socket or, when wantInput, the user's input;
 * returns the ChatEvent bits that are ready (EVENT_QUIT: the user interrupted), 0 on time-out. */
int PlatformWait(int timeoutMs, bool wantInput);
/* Appends what the user has given: typed lines once finished, each with a line end; piped input
 * as it comes. INPUT_ENDED once the input has ended (Ctrl+D, Ctrl+Z Enter, end of the pipe) and
 * everything before it is in *bytes. */
InputOutcome PlatformReadInput(std::string* bytes);
/* Shows display lines (UTF-8, each ending in LF) in the terminal's encoding; on a terminal above
 * the line being typed, which stays as it was. */
void PlatformShow(const std::string& lines);
/* Writes one line to standard error, clear of the line being typed. */
void PlatformReport(const std::string& line);
/* Milliseconds from a fixed point, never going back. */
uint64_t PlatformNow();
/* Gives the terminal back as it was; the last call before the process ends. */
void PlatformStop();

#endif
