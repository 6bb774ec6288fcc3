/* The client's run: connect, then pass typed lines to the server and received texts to the
 * user, until the user leaves or the connection ends. Everything waits in one place,
 * PlatformWait: the socket, the input, the output and the quit. */
#include "session.h"
#include "args.h"
#include "chat_platform.h"
#include "display_form.h"
#include "line_queue.h"
#include "retry_pause.h"
#include "seen_names.h"
#include "stamps.h"
#include "text_splitter.h"

#include <cstdio>
#include <ctime>

/* Reading input pauses while this much waits to be sent, so a large pipe is not held in memory. */
constexpr size_t INPUT_BACKLOG = 1 << 20;
/* Reading the socket and the input pauses while this much waits for standard output's reader. */
constexpr long OUTPUT_BACKLOG = 1 << 20;
/* How long a leaving client waits for the server to close its end after the last text. */
constexpr int LEAVE_WAIT_MS = 2000;
/* How long the output, at the end, may take to reach a slow reader. */
constexpr int DRAIN_WAIT_MS = 1000;
/* The first and the longest pause before connecting again. */
constexpr int RETRY_FIRST_MS = 1000;
constexpr int RETRY_LONGEST_MS = 30000;
/* A connection that lasts this long, or brings a text, starts the pauses again from the first. */
constexpr uint64_t LASTING_CONNECTION_MS = 10000;

/* How a session ended. */
enum SessionEnd {
    ENDED_INPUT_SENT, /* the input ended and everything read was sent */
    ENDED_QUIT,       /* the user asked to leave at once */
    ENDED_LOST,       /* the server closed or the connection broke */
    ENDED_FAILED      /* standard output failed */
};

struct Session {
    const ChatArgs* args;
    LineQueue queue;
    std::string sending; /* the chunk on its way, from sent on */
    size_t sent = 0;
    bool sendBlocked = false; /* the socket took less than it was given: wait until it takes more */
    TextSplitter splitter;
    bool inputOpen = true;
    uint64_t leaveBy = 0; /* once the last text is sent: when to stop waiting for the server */
    Stamps stamps;
    RetryPause pause = MakeRetryPause(RETRY_FIRST_MS, RETRY_LONGEST_MS);
    uint64_t connectedAt = 0; /* when the connection was made */
    bool textCame = false;    /* the connection has brought a text */
};

/* Shows display lines, stamped with --timestamps. */
static void Show(Session* s, const std::string& display)
{
    PlatformShow(s->args->timestamps ? Stamped(&s->stamps, display, std::time(nullptr)) : display);
}

/* Says that the server has gone or is back: on standard error, and in receive-only mode also among
 * the texts on standard output (once, where both are the same), bracketed as no text is shown. */
static void Notice(Session* s, const std::string& what)
{
    std::string line = "quillmoot-chat: " + what;
    if (s->args->receiveOnly)
        Show(s, "[" + line + "]\n");
    if (!s->args->receiveOnly || !PlatformReportsInOutput())
        PlatformReport(line);
}

/* Shows each text that the received bytes complete, all of them in one write. */
static void ShowReceived(Session* s, const char* data, size_t size)
{
    std::string display;
    SplitTexts(&s->splitter, data, size,
               [&display](const std::string& text) { display += DisplayForm(text); });
    if (display.empty())
        return;
    s->textCame = true;
    NoteNames(display);
    Show(s, display);
}

/* Reads what the server sent. Returns false once the connection has ended (*end says how). */
static bool Receive(Session* s, SessionEnd* end)
{
    static char buffer[READ_CHUNK];
    std::string error;
    long received = PlatformReceive(buffer, sizeof buffer, &error);
    if (received > 0)
        ShowReceived(s, buffer, static_cast<size_t>(received));
    if (received > 0 || received == -2)
        return true;
    if (s->leaveBy != 0) {
        *end = ENDED_INPUT_SENT;
        return false;
    }
    Notice(s, received == 0 ? "the server closed the connection"
                            : "the connection to the server was lost: " + error);
    *end = ENDED_LOST;
    return false;
}

/* Sends what the socket takes of the chunk on its way and of the chunks behind it in the queue.
 * Returns false when the connection is gone. */
static bool SendSome(Session* s)
{
    for (;;) {
        if (s->sending.empty()) {
            s->sending = TakeChunk(&s->queue);
            s->sent = 0;
        }
        if (s->sending.empty() || s->sendBlocked)
            return true;
        std::string error;
        long taken = PlatformSend(s->sending.data() + s->sent, s->sending.size() - s->sent, &error);
        if (taken < 0) {
            Notice(s, "the connection to the server was lost while sending: " + error);
            return false;
        }
        s->sent += static_cast<size_t>(taken);
        s->sendBlocked = s->sent < s->sending.size();
        if (s->sendBlocked)
            return true;
        s->sending.clear();
    }
}

/* Takes what the user gave into the queue. */
static void ReadInput(Session* s)
{
    std::string typed;
    s->inputOpen = PlatformReadInput(&typed) == INPUT_OPEN;
    QueueInput(&s->queue, s->args->name, typed.data(), typed.size());
    if (!s->inputOpen)
        EndLine(&s->queue);
}

/* What the next wait watches, given unwritten bytes of output. */
static int WantedEvents(const Session* s, long unwritten)
{
    bool outputTakes = unwritten < OUTPUT_BACKLOG;
    int wanted = outputTakes ? EVENT_RECEIVE : 0;
    if (s->sendBlocked)
        wanted |= EVENT_SEND;
    if (outputTakes && s->inputOpen && !s->args->receiveOnly && s->leaveBy == 0 &&
        QueuedBytes(&s->queue) < INPUT_BACKLOG)
        wanted |= EVENT_INPUT;
    if (unwritten > 0)
        wanted |= EVENT_OUTPUT;
    return wanted;
}

/* How long the next wait may last: until the end of the leaving. */
static int WaitTimeout(const Session* s, uint64_t now)
{
    if (s->leaveBy != 0)
        return s->leaveBy > now ? static_cast<int>(s->leaveBy - now) : 0;
    return -1;
}

/* Once the input has ended and everything is sent, tells the server so and starts the leaving. */
static void StartLeaving(Session* s, uint64_t now)
{
    if (s->inputOpen || s->args->receiveOnly || s->leaveBy != 0 || !s->sending.empty() ||
        QueuedBytes(&s->queue) != 0)
        return;
    PlatformFinishSending();
    s->leaveBy = now + LEAVE_WAIT_MS;
}

/* One connection's run, until it ends; says how. */
static SessionEnd RunSession(Session* s)
{
    for (;;) {
        uint64_t now = PlatformNow();
        if (!SendSome(s))
            return ENDED_LOST;
        std::string error;
        long unwritten = PlatformFlushOutput(&error);
        if (unwritten < 0) {
            PlatformReport("quillmoot-chat: cannot write standard output: " + error);
            return ENDED_FAILED;
        }
        StartLeaving(s, now);
        if (s->leaveBy != 0 && now >= s->leaveBy)
            return ENDED_INPUT_SENT;
        int events = PlatformWait(WantedEvents(s, unwritten), WaitTimeout(s, now));
        if (events & EVENT_QUIT)
            return ENDED_QUIT;
        if (events & EVENT_SEND)
            s->sendBlocked = false;
        SessionEnd end;
        if ((events & EVENT_RECEIVE) && !Receive(s, &end))
            return end;
        if (events & EVENT_INPUT)
            ReadInput(s);
    }
}

/* Waits for ms, writing the output meanwhile. Returns false when the user quit. */
static bool Pause(uint64_t ms)
{
    std::string error;
    for (uint64_t now = PlatformNow(), until = now + ms; now < until; now = PlatformNow()) {
        int wanted = PlatformFlushOutput(&error) > 0 ? EVENT_OUTPUT : 0;
        if (PlatformWait(wanted, static_cast<int>(until - now)) & EVENT_QUIT)
            return false;
    }
    return true;
}

/* Connects again after the connection was lost, pausing longer after each failure; a connection
 * that was taken but did not last (a full relay, a reset) counts as one. Returns false when the
 * user quit meanwhile. */
static bool Reconnect(Session* s, const std::string& where)
{
    PlatformDisconnect();
    if (s->textCame || PlatformNow() - s->connectedAt >= LASTING_CONNECTION_MS)
        ResetPause(&s->pause);
    Notice(s, "connecting again to " + where);
    s->sending.clear();
    s->sendBlocked = false;
    s->splitter = TextSplitter{};
    for (;;) {
        if (!Pause(TakePause(&s->pause)))
            return false;
        std::string error;
        ConnectOutcome connected = PlatformConnect(s->args->host, s->args->port, &error);
        if (connected == CONNECT_QUIT)
            return false;
        if (connected == CONNECTED) {
            s->connectedAt = PlatformNow();
            s->textCame = false;
            Notice(s, "connected again to " + where);
            return true;
        }
    }
}

/* Gives standard output's reader a little time to take what is still queued. */
static void DrainOutput()
{
    std::string error;
    uint64_t until = PlatformNow() + DRAIN_WAIT_MS;
    for (uint64_t now = PlatformNow(); PlatformFlushOutput(&error) > 0 && now < until; now = PlatformNow()) {
        if (PlatformWait(EVENT_OUTPUT, static_cast<int>(until - now)) & EVENT_QUIT)
            return;
    }
}

/* Handles --help, --version and wrong arguments. Returns the exit code, or -1 to connect. */
static int AnswerArguments(int argc, char** argv, ChatArgs* args)
{
    CommandLineOutcome outcome = ParseArguments(argc, argv, args);
    return AnswerCommandLine(outcome, "quillmoot-chat", UsageText(), QM_VERSION, PlatformLicence(),
                             args->error);
}

/* Makes the first connection, or says why it cannot be made. Returns the exit code when there is
 * none (the user quit meanwhile: 0), else -1. */
static int FirstConnect(const ChatArgs& args, const std::string& where)
{
    std::string error;
    ConnectOutcome connected = PlatformConnect(args.host, args.port, &error);
    if (connected == CONNECTED)
        return -1;
    if (connected != CONNECT_QUIT) {
        std::string what =
            connected == NO_SUCH_HOST ? "cannot find the host " + args.host : "cannot connect to " + where;
        PlatformReport("quillmoot-chat: " + what + ": " + error);
        DrainOutput();
    }
    PlatformStop();
    return connected == CONNECT_QUIT ? 0 : 2;
}

int ChatMain(int argc, char** argv)
{
    ChatArgs args;
    int answered = AnswerArguments(argc, argv, &args);
    if (answered >= 0)
        return answered;
    std::string error;
    if (!PlatformStart(&error)) {
        std::fprintf(stderr, "quillmoot-chat: %s\n", error.c_str());
        return 2;
    }
    std::string where = args.host + ":" + std::to_string(args.port);
    int failed = FirstConnect(args, where);
    if (failed >= 0)
        return failed;
    PlatformOpenInput(args.name.empty() ? "> " : args.name + "> ", !args.receiveOnly);
    Session session;
    session.args = &args;
    session.connectedAt = PlatformNow();
    SessionEnd end = RunSession(&session);
    while (end == ENDED_LOST && args.reconnect)
        end = Reconnect(&session, where) ? RunSession(&session) : ENDED_QUIT;
    if (end != ENDED_QUIT)
        DrainOutput();
    PlatformStop();
    return end == ENDED_LOST || end == ENDED_FAILED ? 1 : 0;
}
