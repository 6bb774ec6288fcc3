// The client's run: connect, then pass typed lines to the server and received texts to the
// user, until the user leaves or the connection ends.
#include "chat.h"
#include "chat_platform.h"
#include "display_form.h"
#include "line_queue.h"
#include "text_splitter.h"

#include <cstdio>

// Reading input pauses while this much waits to be sent, so a large pipe is not held in memory.
constexpr size_t INPUT_BACKLOG = 1 << 20;
// How long a leaving client waits for the server to close its end after the last text.
constexpr int LEAVE_WAIT_MS = 2000;

// Shows each text that the received bytes complete, all of them in one write.
static void ShowReceived(TextSplitter* splitter, const char* data, size_t size) {
  std::string display;
  SplitTexts(splitter, data, size, [&display](const std::string& text) { display += DisplayForm(text); });
  if (!display.empty()) PlatformShow(display);
}

// Reads what the server sent. Returns -1 while the connection goes on, else the exit code:
// 1 when it ended, or 0 when it ended because we are leaving.
static int Receive(TextSplitter* splitter, bool leaving) {
  static char buffer[65536];
  std::string error;
  long received = PlatformReceive(buffer, sizeof buffer, &error);
  if (received > 0) {
    ShowReceived(splitter, buffer, static_cast<size_t>(received));
    return -1;
  }
  if (received == -2) return -1;
  if (leaving) return 0;
  PlatformReport(received == 0 ? "quillmoot-chat: the server closed the connection"
                               : "quillmoot-chat: the connection to the server was lost: " + error);
  return 1;
}

// Sends the next chunk when the queue has one ready and its time has come; false when the
// connection is gone.
static bool SendReady(LineQueue* queue, uint64_t* nextSendAt) {
  if (PlatformNow() < *nextSendAt) return true;
  std::string chunk = TakeChunk(queue);
  if (chunk.empty()) return true;
  if (!PlatformSend(chunk)) {
    PlatformReport("quillmoot-chat: the connection to the server was lost while sending");
    return false;
  }
  *nextSendAt = PlatformNow() + SEND_CHUNK_GAP_MS;
  return true;
}

static int RunSession(const ChatArgs& args) {
  LineQueue queue;
  TextSplitter splitter;
  bool inputOpen = true;
  uint64_t leaveBy = 0;
  uint64_t nextSendAt = 0;
  for (;;) {
    if (!SendReady(&queue, &nextSendAt)) return 1;
    uint64_t now = PlatformNow();
    if (!inputOpen && QueuedBytes(&queue) == 0 && leaveBy == 0) {
      PlatformFinishSending();
      leaveBy = now + LEAVE_WAIT_MS;
    }
    if (leaveBy != 0 && now >= leaveBy) return 0;
    bool ready = QueuedBytes(&queue) > 0;
    int timeout = leaveBy != 0 ? static_cast<int>(leaveBy - now)
                  : ready ? (nextSendAt > now ? static_cast<int>(nextSendAt - now) : 0) : -1;
    int events = PlatformWait(timeout, inputOpen && QueuedBytes(&queue) < INPUT_BACKLOG);
    if (events & EVENT_QUIT) return 0;
    if (events & EVENT_SOCKET) {
      int code = Receive(&splitter, leaveBy != 0);
      if (code >= 0) return code;
    }
    if (events & EVENT_INPUT) {
      std::string typed;
      inputOpen = PlatformReadInput(&typed) == INPUT_OPEN;
      QueueInput(&queue, args.name, typed.data(), typed.size());
      if (!inputOpen) EndLine(&queue);
    }
  }
}

int ChatMain(int argc, char** argv) {
  ChatArgs args;
  switch (ParseArguments(argc, argv, &args)) {
    case ARGS_HELP:
      std::fputs(UsageText(), stdout);
      return 0;
    case ARGS_VERSION:
      std::printf("quillmoot-chat %s\n", QM_VERSION);
      return 0;
    case ARGS_WRONG:
      std::fprintf(stderr, "quillmoot-chat: %s (see quillmoot-chat --help)\n", args.error.c_str());
      return 2;
    case ARGS_CONNECT:
      break;
  }
  std::string error;
  if (!PlatformStart(&error)) {
    std::fprintf(stderr, "quillmoot-chat: %s\n", error.c_str());
    return 2;
  }
  std::string where = args.host + ":" + std::to_string(args.port);
  ConnectOutcome connected = PlatformConnect(args.host, args.port, &error);
  if (connected != CONNECTED) {
    std::fprintf(stderr, "quillmoot-chat: %s %s: %s\n",
                 connected == NO_SUCH_HOST ? "cannot find the host" : "cannot connect to",
                 connected == NO_SUCH_HOST ? args.host.c_str() : where.c_str(), error.c_str());
    return 2;
  }
  PlatformOpenInput(args.name.empty() ? "> " : args.name + "> ");
  int code = RunSession(args);
  PlatformStop();
  return code;
}
