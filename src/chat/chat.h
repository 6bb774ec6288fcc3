// quillmoot-chat's platform-neutral core: arguments, the display of received texts and the
// sending policy. The platform folders (posix/, win32/) supply chat_platform.h's calls.
#ifndef QUILLMOOT_CHAT_H
#define QUILLMOOT_CHAT_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

constexpr unsigned short DEFAULT_PORT = 7777;
// The server reads at most this much at a time, so no text it relays is longer.
constexpr size_t MAX_TEXT = 1048576;
// Lines that are ready together are joined into texts of at most this many bytes: small enough
// to reach the server in one piece, large enough that a paste of a thousand lines is one text.
constexpr size_t JOINED_TEXT_LIMIT = 32768;
// After each text the client waits this long before it sends the next, so that the server has
// read the one before on its own: its first NUL ends what it relays of a read.
constexpr int SEND_GAP_MS = 50;

enum ArgsOutcome { ARGS_CONNECT, ARGS_HELP, ARGS_VERSION, ARGS_WRONG };

struct ChatArgs {
  std::string name;   // empty: lines go unsigned
  std::string host;
  unsigned short port = DEFAULT_PORT;
  std::string error;  // with ARGS_WRONG: what was wrong, one line
};

// Reads the command line (argv[1] on). ARGS_WRONG comes with args->error set.
ArgsOutcome ParseArguments(int argc, char** argv, ChatArgs* args);
const char* UsageText();

// The safe display form of one received text, in UTF-8: valid UTF-8 stays, control characters
// other than tab and line end become visible (ESC as ^[), other bytes are read as Windows-1252.
// CR LF counts as a line end. The result always ends in exactly the text's own line end, or in
// one added when the text had none.
std::string DisplayForm(const std::string& text);

// Collects received bytes into texts at each NUL. A text that grows to MAX_TEXT without one is
// let go as it stands, so the memory held stays bounded whatever the server sends.
struct TextSplitter {
  std::string partial;
};
// Adds bytes; calls show(text) for each text completed, in order.
template <typename Show>
void SplitTexts(TextSplitter* splitter, const char* data, size_t size, Show show) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      show(splitter->partial);
      splitter->partial.clear();
      continue;
    }
    splitter->partial.push_back(data[i]);
    if (splitter->partial.size() == MAX_TEXT) {
      show(splitter->partial);
      splitter->partial.clear();
    }
  }
}

// Lines waiting to be sent, each already signed, and when the next text may go.
struct Outbox {
  std::deque<std::string> lines;
  size_t bytes = 0;
  uint64_t nextSendAt = 0;
};

// Queues one typed line: a trailing CR is dropped, NUL bytes too (a NUL would end the text),
// and the line is signed "NAME: " when the user gave a name.
void QueueLine(Outbox* outbox, const std::string& name, std::string line);
// Takes the next text to send: as many whole queued lines as fit JOINED_TEXT_LIMIT, joined by
// LF; a line longer than that on its own goes in pieces cut between UTF-8 characters.
std::string TakeText(Outbox* outbox);

// The whole client: connects, then relays between the user and the server until one side ends.
// Returns the process exit code (0 user left, 1 connection lost, 2 cannot connect or bad usage).
int ChatMain(int argc, char** argv);

#endif
