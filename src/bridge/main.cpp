/* quillmoot-bridge: one relay's room joined to the others' through an MQTT broker, in one poll loop. */
#include "args.h"
#include "bridge_log.h"
#include "broker_link.h"
#include "clock.h"
#include "nats_link.h"
#include "relay_link.h"
#include "retry_pause.h"
#include "text_queue.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

/* Drops are reported at most this often while a side is up, and once more at the end. */
constexpr uint64_t DROP_REPORT_MS = 10000;

struct QueueReport {
    const char* side;
    uint64_t lastAt = 0;
};

/* Reports the texts dropped from a full queue since the last report, when there are any. */
static void ReportDrops(TextQueue* queue, QueueReport* report, bool sideUp, uint64_t now)
{
    if (!sideUp || queue->dropped == 0 || (report->lastAt != 0 && now < report->lastAt + DROP_REPORT_MS))
        return;
    report->lastAt = now;
    BridgeLog("the queue for the %s was full: dropped the %zu oldest texts (it holds %zu MiB)", report->side,
              TakeDroppedCount(queue), queue->limit >> 20);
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

/* The site's name: --name, else the host's name. */
static std::string SiteName(const BridgeArgs& args)
{
    if (!args.site.empty())
        return args.site;
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    return host[0] != '\0' ? host : "quillmoot";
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
};

/* The broker's side, MQTT or NATS: what to wait on, and for how long at most. */
static pollfd BrokerWait(const Bridge* bridge, uint64_t now, uint64_t* idle)
{
    if (bridge->onNats) {
        *idle = NatsIdleMs(&bridge->nats, &bridge->toBroker, now);
        return {NatsSocket(&bridge->nats), POLLIN, 0};
    }
    *idle = BrokerIdleMs(&bridge->broker, now);
    int socket = BrokerSocket(&bridge->broker);
    return {socket, static_cast<short>(socket >= 0 ? BrokerEvents(&bridge->broker) : 0), 0};
}

/* Runs both links until a closing signal comes on signals. */
static void RunBridge(Bridge* bridge, int signals)
{
    for (;;) {
        uint64_t now = NowMs();
        uint64_t relayIdle = RelayIdleMs(&bridge->relay, &bridge->toRelay, now);
        uint64_t brokerIdle = 0;
        pollfd waits[3] = {{signals, POLLIN, 0},
                           {bridge->relay.socket, RelayEvents(&bridge->relay), 0},
                           BrokerWait(bridge, now, &brokerIdle)};
        uint64_t idle = relayIdle < brokerIdle ? relayIdle : brokerIdle;
        poll(waits, 3, static_cast<int>(idle));
        if (waits[0].revents != 0)
            return;
        now = NowMs();
        ServeRelay(&bridge->relay, waits[1].revents, &bridge->toBroker, &bridge->toRelay, now);
        if (bridge->onNats)
            ServeNats(&bridge->nats, &bridge->toBroker, now);
        else
            ServeBroker(&bridge->broker, waits[2].revents, &bridge->toBroker, now);
        bool brokerUp = bridge->onNats ? NatsUp(&bridge->nats) : bridge->broker.state == BROKER_UP;
        ReportDrops(&bridge->toBroker, &bridge->toBrokerReport, brokerUp, now);
        ReportDrops(&bridge->toRelay, &bridge->toRelayReport, bridge->relay.connected, now);
    }
}

/* Closes both sides, reporting what was dropped or is left undelivered. */
static void StopBridge(Bridge* bridge)
{
    ReportDrops(&bridge->toBroker, &bridge->toBrokerReport, true, UINT64_MAX);
    ReportDrops(&bridge->toRelay, &bridge->toRelayReport, true, UINT64_MAX);
    size_t left = bridge->toBroker.texts.size() + bridge->toRelay.texts.size();
    if (left > 0)
        BridgeLog("stopping with %zu texts not yet delivered", left);
    CloseRelay(&bridge->relay);
    if (bridge->onNats)
        CloseNats(&bridge->nats);
    else
        CloseBroker(&bridge->broker);
}

int main(int argc, char** argv)
{
    BridgeArgs args;
    switch (ParseBridgeArguments(argc, argv, &args)) {
        case ARGS_HELP:
            std::fputs(BridgeUsage(), stdout);
            return 0;
        case ARGS_VERSION:
            std::printf("quillmoot-bridge %s\n", QM_VERSION);
            return 0;
        case ARGS_WRONG:
            std::fprintf(stderr, "quillmoot-bridge: %s (see quillmoot-bridge --help)\n", args.error.c_str());
            return 2;
        case ARGS_RUN:
            break;
    }
    /* Blocked before libnats makes its threads, which inherit the mask: the loop alone takes them. */
    int signals = OpenCloseSignals();
    if (signals < 0) {
        BridgeLog("cannot watch for closing signals");
        return 1;
    }
    std::string password;
    std::string error;
    static Bridge bridge;
    bridge.onNats = args.brokerKind == BROKER_NATS;
    if (!LoadBrokerPassword(args, std::getenv(PASSWORD_VARIABLE), &password, &error) ||
        !(bridge.onNats
              ? OpenNats(&bridge.nats, args, SiteName(args), password, &bridge.toRelay, &error)
              : OpenBroker(&bridge.broker, args, SiteName(args), password, &bridge.toRelay, &error))) {
        std::fprintf(stderr, "quillmoot-bridge: %s\n", error.c_str());
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    bridge.relay.host = args.relayHost;
    bridge.relay.port = args.relayPort;
    bridge.relay.where = args.relayHost + ":" + std::to_string(args.relayPort);
    RunBridge(&bridge, signals);
    StopBridge(&bridge);
    return 0;
}
