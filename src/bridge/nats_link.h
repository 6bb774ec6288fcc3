/*
 * The bridge's side of a NATS cluster with JetStream (libnats): the room is a replicated stream,
 * each site's texts go to a subject of its own in it, and each site reads the stream through a
 * durable consumer of its own, which the cluster keeps while the site is away and moves to another
 * node when its node is lost.
 */
#ifndef QUILLMOOT_NATS_LINK_H
#define QUILLMOOT_NATS_LINK_H

#include "args.h"
#include "retry_pause.h"
#include "sender_ledger.h"
#include "text_queue.h"

#include <nats/nats.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

/* A batch of texts published and not acknowledged within this long is published again. */
constexpr int64_t NATS_PUBLISH_WAIT_MS = 2000;
/* A batch holds the texts waiting, up to this many bytes, or one longer text alone. */
constexpr size_t NATS_BATCH_BYTES = 65536;
/* How long the stream keeps a text for a site that is away, as the MQTT session's expiry. */
constexpr int64_t NATS_KEEP_S = 86400;

/* What libnats's threads hand to the bridge's loop. */
struct NatsEvent {
    enum Kind {
        CONNECTED,    /* text: the server's URL */
        DISCONNECTED, /* text: the server's URL */
        READY,        /* the stream and this site's consumer are in place; number: 1 when it was kept */
        PROBLEM,      /* text: what failed, in words */
        DELIVERY,     /* message: from this site's consumer */
        PUBLISHED,    /* number: the batch the stream has stored */
        NOT_PUBLISHED /* number: the batch; text: why not */
    } kind;
    natsMsg* message = nullptr;
    unsigned long long number = 0;
    std::string text;
};

/* The events waiting, and the descriptor that wakes the loop when one comes; guarded by lock. */
struct NatsMailbox {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<NatsEvent> events;
    int wake = -1;
    bool stopping = false;  /* the bridge is closing: the setup gives up */
    bool setupDone = false; /* the setup thread has ended its work */
    natsConnection* connection = nullptr;
};

struct NatsLink {
    NatsMailbox mailbox;
    natsOptions* options = nullptr;
    jsCtx* js = nullptr; /* set by the setup thread before READY */
    natsSubscription* subscription = nullptr;
    std::thread setup;
    std::string servers; /* the nodes' URLs, comma-separated, for the reports */
    std::string stream;  /* the stream's name, from the topic */
    std::string roomSubject;
    std::string ownSubject;
    std::string site;
    int replicas = 1;
    bool connected = false;
    bool ready = false;
    std::string problem; /* the last problem reported, so that it is said once */
    /* Publishing: one batch in flight at a time, so that the stream keeps each site's order. */
    std::string senderId;
    unsigned long long nextNumber = 1;
    std::string batch;
    unsigned long long batchNumber = 0;
    bool inFlight = false;
    uint64_t publishedAt = 0;
    uint64_t retryAt = 0;
    RetryPause pause = MakeRetryPause(100, 2000);
    /* Receiving: the stream's sequence passed last; a later one waits for those between. */
    uint64_t lastSequence = 0;
    SenderLedger ledger;
    TextQueue* toRelay = nullptr;
};

/*
 * Sets up the client for the NATS nodes of args, with password (empty: none), and starts
 * connecting in the background; texts from the room go into toRelay. Returns false with error set
 * when it cannot be set up.
 */
bool OpenNats(NatsLink* link, const BridgeArgs& args, const std::string& site, const std::string& password,
              TextQueue* toRelay, std::string* error);

/* The descriptor to wait on for the link's events (readable when there are some). */
int NatsSocket(const NatsLink* link);

/* How long the link can wait before it has something to do on its own, in ms. */
uint64_t NatsIdleMs(const NatsLink* link, const TextQueue* toBroker, uint64_t now);

/* Takes the events that came, and publishes what waits in toBroker while the room is reachable. */
void ServeNats(NatsLink* link, TextQueue* toBroker, uint64_t now);

/* True while the link can publish. */
bool NatsUp(const NatsLink* link);

/* Closes the connection (the cluster keeps the site's consumer) and frees the client. */
void CloseNats(NatsLink* link);

#endif
