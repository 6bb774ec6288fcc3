/*
 * quillmoot-bridge: one relay's room joined to the others' through an MQTT broker. The relay is
 * served on a thread of its own and the broker in the main loop; the two queues join them.
 */
#include "args.h"
#include "bridge_log.h"
#include "broker_link.h"
#include "clock.h"
#include "log_form.h"
#include "nats_link.h"
#include "relay_link.h"
#include "retry_pause.h"
#include "text_queue.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

/* How long a stopping bridge waits for the relay's thread to end. */
constexpr int RELAY_THREAD_END_MS = 500;

struct QueueReport {
    const char* side;
    bool dropping = false; /* the queue began to drop, and has not had room again since */
    size_t dropped = 0;    /* texts dropped since it began */
};

/*
 * Says at once when a full queue begins to drop its oldest texts, and how many it dropped once it
 * has room again (half of it free) or the bridge stops: two lines, however long it lasts.
 */
static void ReportDrops(TextQueue* queue, QueueReport* report, bool stopping)
{
    size_t dropped = TakeDroppedCount(queue);
    size_t cost = QueuedCost(queue);
    if (dropped > 0 && !report->dropping)
        BridgeLog("the queue for the %s is full (%zu MiB): dropping its oldest texts until it has room",
                  report->side, queue->limit >> 20);
    report->dropping = report->dropping || dropped > 0;
    report->dropped += dropped;
    if (!report->dropping || (!stopping && cost > queue->limit / 2))
        return;
    BridgeLog("dropped %zu texts, the oldest first, from the queue for the %s%s", report->dropped,
              report->side, stopping ? "" : ", which has room again");
    report->dropping = false;
    report->dropped = 0;
}

/* A descriptor that becomes readable on SIGTERM or SIGINT, which are blocked from then on; -1 on failure. */
static int OpenCloseSignals()
{
    sigset_t closing;
    sigemptyset(&closing);
    sigaddset(&closing, SIGTERM);
    sigaddset(&closing, SIGINT);
    if (sigprocmask(SIG_BLOCK, &closing, nullptr) != 0)
        return -1;
    return signalfd(-1, &closing, SFD_CLOEXEC | SFD_NONBLOCK);
}

/* This host's name, "" when it has none. */
static std::string HostName()
{
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    return host;
}

struct Bridge {
    RelayLink relay;
    bool onNats = false; /* the room is on NATS, not on MQTT */
    BrokerLink broker;
    NatsLink nats;
    TextQueue toBroker;
    TextQueue toRelay;
    QueueReport toBrokerReport{"broker"};
    QueueReport toRelayReport{"relay"};
    pthread_t relayThread{};
    bool relayApart = false; /* the relay has a thread of its own; without one the loop serves it */
    int relayStop = -1;      /* an eventfd that ends the relay's thread */
    int relayEnded = -1;     /* readable once the relay's thread has ended */
};

/* The relay's thread: serves the relay until told to stop, and says when it has. */
static void* RelayThread(void* context)
{
    Bridge* bridge = static_cast<Bridge*>(context);
    RunRelay(&bridge->relay, bridge->relayStop, &bridge->toBroker, &bridge->toRelay);
    uint64_t one = 1;
    if (write(bridge->relayEnded, &one, sizeof one) < 0) {
        /* An eventfd takes a count of one. */
    }
    return nullptr;
}

/*
 * Starts the relay's thread: the relay drops a bridge whose outbox there fills (2 MiB, some 14 ms
 * of a flood on loopback), and broker work in the same loop could keep it waiting that long. Each
 * queue's wake tells its taker that texts came. Returns false with reason set when it cannot.
 */
static bool StartRelayThread(Bridge* bridge, std::string* reason)
{
    bridge->relayStop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bridge->relayEnded = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (bridge->relayStop < 0 || bridge->relayEnded < 0 || !MakeWake(&bridge->toBroker) ||
        !MakeWake(&bridge->toRelay)) {
        *reason = std::strerror(errno);
        return false;
    }
    int failure = pthread_create(&bridge->relayThread, nullptr, RelayThread, bridge);
    if (failure != 0) {
        *reason = std::strerror(failure);
        return false;
    }
    bridge->relayApart = true;
    return true;
}

/*
 * Ends the relay's thread, if there is one. Returns false when it has not ended within
 * RELAY_THREAD_END_MS (still resolving the relay's name): it is left to end with the process.
 */
static bool StopRelayThread(Bridge* bridge)
{
    if (!bridge->relayApart)
        return true;
    uint64_t one = 1;
    pollfd ended = {bridge->relayEnded, POLLIN, 0};
    if (write(bridge->relayStop, &one, sizeof one) < 0 || poll(&ended, 1, RELAY_THREAD_END_MS) <= 0) {
        pthread_detach(bridge->relayThread);
        return false;
    }
    pthread_join(bridge->relayThread, nullptr);
    return true;
}

/* The broker's side, MQTT or NATS: what to wait on, and for how long at most. */
static pollfd BrokerWait(const Bridge* bridge, uint64_t now, uint64_t* idle)
{
    if (bridge->onNats) {
        *idle = NatsIdleMs(&bridge->nats, &bridge->toBroker, now);
        return {NatsSocket(&bridge->nats), POLLIN, 0};
    }
    *idle = BrokerIdleMs(&bridge->broker, &bridge->toBroker, now);
    int socket = BrokerSocket(&bridge->broker);
    return {socket, static_cast<short>(socket >= 0 ? BrokerEvents(&bridge->broker) : 0), 0};
}

/* Whether another bridge took this site's session, on the broker of either kind. */
static bool TakenOver(const Bridge* bridge)
{
    return bridge->onNats ? bridge->nats.takenOver : bridge->broker.takenOver;
}

/*
 * Runs the broker's link, and the relay's too when it has no thread of its own, until a closing
 * signal comes on signals, or another bridge takes this site's session.
 */
static void RunBridge(Bridge* bridge, int signals)
{
    bool relayHere = !bridge->relayApart;
    while (!TakenOver(bridge)) {
        uint64_t now = NowMs();
        uint64_t relayIdle = relayHere ? RelayIdleMs(&bridge->relay, &bridge->toRelay, now) : UINT64_MAX;
        uint64_t brokerIdle = 0;
        pollfd waits[4] = {{signals, POLLIN, 0},
                           relayHere ? pollfd{bridge->relay.socket, RelayEvents(&bridge->relay), 0}
                                     : pollfd{-1, 0, 0},
                           BrokerWait(bridge, now, &brokerIdle),
                           {bridge->toBroker.wake, POLLIN, 0}};
        uint64_t idle = relayIdle < brokerIdle ? relayIdle : brokerIdle;
        poll(waits, 4, static_cast<int>(idle));
        if (waits[0].revents != 0)
            return;
        if (waits[3].revents != 0)
            ClearWake(&bridge->toBroker);
        now = NowMs();
        if (relayHere)
            ServeRelay(&bridge->relay, waits[1].revents, &bridge->toBroker, &bridge->toRelay, now);
        if (bridge->onNats)
            ServeNats(&bridge->nats, &bridge->toBroker, now);
        else
            ServeBroker(&bridge->broker, waits[2].revents, &bridge->toBroker, now);
        ReportDrops(&bridge->toBroker, &bridge->toBrokerReport, false);
        ReportDrops(&bridge->toRelay, &bridge->toRelayReport, false);
    }
}

/*
 * Closes both sides, reporting what was dropped or is left undelivered. Returns false when the
 * relay's thread was left running, and with it the relay's connection.
 */
static bool StopBridge(Bridge* bridge)
{
    bool relayEnded = StopRelayThread(bridge);
    ReportDrops(&bridge->toBroker, &bridge->toBrokerReport, true);
    ReportDrops(&bridge->toRelay, &bridge->toRelayReport, true);
    size_t left = QueuedTexts(&bridge->toBroker) + QueuedTexts(&bridge->toRelay);
    if (left > 0)
        BridgeLog("stopping with %zu texts not yet delivered", left);
    if (relayEnded)
        CloseRelay(&bridge->relay);
    if (bridge->onNats)
        CloseNats(&bridge->nats);
    else
        CloseBroker(&bridge->broker);
    return relayEnded;
}

int main(int argc, char** argv)
{
    BridgeArgs args;
    CommandLineOutcome outcome = ParseBridgeArguments(argc, argv, &args);
    int answered =
        AnswerCommandLine(outcome, "quillmoot-bridge", BridgeUsage(), QM_VERSION, nullptr, args.error);
    if (answered >= 0)
        return answered;
    /* Blocked before libnats makes its threads, which inherit the mask: the loop alone takes them. */
    int signals = OpenCloseSignals();
    if (signals < 0) {
        BridgeLog("cannot watch for closing signals");
        return 1;
    }
    std::string site;
    std::string password;
    std::string warning;
    std::string error;
    static Bridge bridge;
    bridge.onNats = args.brokerKind == BROKER_NATS;
    if (!ChooseSiteName(args, HostName(), &site, &error) ||
        !LoadBrokerPassword(args, std::getenv(PASSWORD_VARIABLE), &password, &warning, &error) ||
        !(bridge.onNats ? OpenNats(&bridge.nats, args, site, password, &bridge.toRelay, &error)
                        : OpenBroker(&bridge.broker, args, site, password, &bridge.toRelay, &error))) {
        std::fprintf(stderr, "quillmoot-bridge: %s\n", LogForm(error).c_str());
        return 2;
    }
    if (!warning.empty())
        BridgeLog("%s", LogForm(warning).c_str());
    std::signal(SIGPIPE, SIG_IGN);
    bridge.relay.host = args.relayHost;
    bridge.relay.port = args.relayPort;
    bridge.relay.where = args.relayHost + ":" + std::to_string(args.relayPort);
    std::string reason;
    if (!StartRelayThread(&bridge, &reason))
        BridgeLog("no thread for the relay (%s): it is served in the broker's loop, where the broker's work "
                  "can keep it waiting",
                  reason.c_str());
    RunBridge(&bridge, signals);
    int code = TakenOver(&bridge) ? 1 : 0;
    if (!StopBridge(&bridge))
        std::_Exit(code); /* the relay's thread still uses what ending normally would free */
    return code;
}
