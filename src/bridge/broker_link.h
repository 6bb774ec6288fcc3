/*
 * The bridge's side of the MQTT broker, on libmosquitto (MQTT 5): publishes the local relay's texts
 * under the room's topic at the site's own level (ROOM/SITE) and takes the other sites' (ROOM/+),
 * and comes back by itself when the broker goes.
 */
#ifndef QUILLMOOT_BROKER_LINK_H
#define QUILLMOOT_BROKER_LINK_H

#include "args.h"
#include "retry_pause.h"
#include "sender_ledger.h"
#include "text_queue.h"
#include "text_splitter.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct mosquitto;

/* A connection attempt (TCP, TLS and the broker's answer) that takes longer than this is tried again. */
constexpr uint64_t BROKER_CONNECT_LIMIT_MS = 10000;
/*
 * Texts handed to the broker and not yet acknowledged, at most: the broker's Receive Maximum (MQTT 5,
 * 65,535 when it names none), before its CONNACK Mosquitto's default, and what they cost in
 * libmosquitto's memory, at most BROKER_IN_FLIGHT_BYTES (a text's bytes, its topic and
 * IN_FLIGHT_OVERHEAD each).
 */
constexpr int BROKER_IN_FLIGHT = 20;
constexpr size_t BROKER_IN_FLIGHT_BYTES = 16u << 20;
constexpr size_t IN_FLIGHT_OVERHEAD = 256;
/* How long the broker keeps this site's session, and what was published for it, while it is away. */
constexpr int SESSION_EXPIRY_S = 86400;
constexpr int KEEPALIVE_S = 15;
/*
 * A broker that closes the connection so many times running, each but the first this soon after it
 * was made, gave the session to another client.
 */
constexpr uint64_t QUICK_DROP_MS = 5000;
constexpr int QUICK_DROPS_TO_STOP = 3;
/*
 * The largest packet the broker may send this bridge (MQTT 5's Maximum Packet Size): a text at the
 * relay's limit with its topic and properties, and no more, for libmosquitto reads a packet whole.
 */
constexpr uint32_t BROKER_PACKET_LIMIT = MAX_TEXT + 4096;
/*
 * What one pass of the loop hands to libmosquitto at most (and at least one text). Publishing
 * copies each text twice and writes it out, at some 4 ms a MiB on a busy machine: in short passes
 * the loop still reads the broker's answers and keeps the connection alive between them, and
 * serves the relay, which drops a bridge that falls 2 MiB behind it, when the relay has no thread
 * of its own. What the broker cannot take meanwhile waits in the queue, which lets its oldest go
 * when full.
 */
constexpr size_t PUBLISH_PER_PASS = 256u << 10;

enum BrokerState {
    BROKER_DOWN,
    BROKER_CONNECTING,
    BROKER_UP
};

struct BrokerLink {
    mosquitto* client = nullptr;
    std::vector<BrokerAddress> nodes; /* the broker's nodes, tried in turn */
    size_t node = 0;                  /* the one connected to, or tried next */
    size_t failures = 0;              /* attempts failed since the broker was last up */
    std::string where;                /* the node's "HOST:PORT", for the reports */
    std::string room;                 /* the room's topic; each site publishes one level under it */
    std::string site;                 /* this site's level */
    std::string ownTopic;             /* ROOM/SITE */
    std::string clientId;             /* quillmoot-SITE: the session the broker keeps */
    BrokerState state = BROKER_DOWN;
    bool reportedDown = false;     /* the current attempt's failure is said, or not to be said */
    bool sessionKept = false;      /* the broker still had this site's session when it connected */
    bool takenOver = false;        /* another client took this site's session: stop, do not fight */
    bool refusalReported = false;  /* a refused text was reported in this connection */
    bool longSiteReported = false; /* a text under a level too long for a site's name was reported */
    std::string credentials;       /* who the bridge logs in as, in words, for a refusal's report */
    std::string libraryError;      /* libmosquitto's first error report in this attempt */
    uint64_t now = 0;              /* the time of the current pass, for libmosquitto's callbacks */
    uint64_t attemptEndsAt = 0;
    uint64_t upAt = 0; /* when the connection last came up */
    int quickDrops =
        0; /* connections closed by the broker running, each but the first soon after it came up */
    uint64_t retryAt = 0;
    RetryPause pause = MakeRetryPause(200, 10000);
    std::string runId; /* this run's id in the texts it publishes, 16 hex digits */
    unsigned long long nextNumber = 1;
    int inFlightLimit = BROKER_IN_FLIGHT;
    std::unordered_map<int, size_t> inFlight; /* the message id of each text in flight, and what it costs */
    size_t inFlightBytes = 0;
    SenderLedger ledger;
    TextQueue* toRelay = nullptr;
};

/*
 * Sets up the client for the broker of args, with password (empty: none); texts from the broker
 * go into toRelay. Nothing is connected yet. Returns false with error set when it cannot be set up.
 */
bool OpenBroker(BrokerLink* link, const BridgeArgs& args, const std::string& site,
                const std::string& password, TextQueue* toRelay, std::string* error);

/* The socket to wait on (-1 for none) and the poll events to wait for. */
int BrokerSocket(const BrokerLink* link);
short BrokerEvents(const BrokerLink* link);

/*
 * How long the link can wait for its socket before it has something to do on its own, in ms: none
 * while texts in toBroker could go in flight.
 */
uint64_t BrokerIdleMs(const BrokerLink* link, const TextQueue* toBroker, uint64_t now);

/*
 * Does what is due: a connection attempt, the socket's events (revents, 0 when it was not ready),
 * keep-alive, and publishing what waits in toBroker while the broker is up, up to
 * PUBLISH_PER_PASS bytes of it.
 */
void ServeBroker(BrokerLink* link, short revents, TextQueue* toBroker, uint64_t now);

/* Says goodbye to the broker, keeping the session, and frees the client. */
void CloseBroker(BrokerLink* link);

#endif
