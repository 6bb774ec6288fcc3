/*
 * The bridge's side of a NATS cluster with JetStream (libnats): the room is a replicated stream,
 * each site's texts go to a subject of its own in it, and the stream's leader republishes each
 * text once stored, which every site hears on one subscription. A site that missed some (its node
 * was lost, its connection cut) reads them from the stream; its position there is kept in the
 * cluster, so that a restarted bridge goes on where it stopped.
 */
#ifndef QUILLMOOT_NATS_LINK_H
#define QUILLMOOT_NATS_LINK_H

#include "args.h"
#include "retry_pause.h"
#include "room_order.h"
#include "sender_ledger.h"
#include "text_queue.h"

#include <nats/nats.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

/* A batch of texts published and not acknowledged within this long is published again. */
constexpr int64_t NATS_PUBLISH_WAIT_MS = 2000;
/* A batch holds the texts waiting, up to this many bytes, or one longer text alone. */
constexpr size_t NATS_BATCH_BYTES = 65536;
/* How long the stream keeps a text, as the MQTT session's expiry keeps it for a site away. */
constexpr int64_t NATS_KEEP_S = 86400;
/* Problems said while the link does not work, at most (each said once). */
constexpr size_t NATS_PROBLEMS_SAID = 8;
/* Messages held while the stream is read, at most (beyond it they are read from the stream again). */
constexpr size_t NATS_HELD_BYTES = 16u << 20;
/* How long a joining run waits for the run it takes the site's session from to say where it stopped. */
constexpr uint64_t NATS_HANDOVER_MS = 2000;

/* What libnats's threads and the bridge's own JetStream thread hand to the bridge's loop. */
struct NatsEvent {
    enum Kind {
        CONNECTED,    /* text: the server's URL */
        DISCONNECTED, /* the connection was lost: libnats tries the nodes again */
        CLAIMED,      /* this run's claim to the site's session is stored */
        HANDED_OVER,  /* the run the session was taken from has stopped, and said where */
        READY,        /* the room is joined; number: the position to start from; flag: it was kept */
        PROBLEM,      /* text: what failed, in words */
        LIVE,         /* message: republished by the stream's leader */
        SCANNED,      /* message: read from the stream */
        SCAN_DONE,    /* number: how far the stream was read */
        STREAM_END,   /* number: the stream's last sequence, looked up now and then */
        PUBLISHED,    /* number: the batch the stream has stored; message: the one published */
        NOT_PUBLISHED /* number: the batch; text: why not; message: the one published */
    } kind;
    natsMsg* message = nullptr;
    unsigned long long number = 0;
    std::string text;
    bool flag = false;
};

/* Work for the JetStream thread, which may wait on the cluster. */
struct NatsTask {
    enum Kind {
        SCAN,     /* read the stream from number on */
        SAVE,     /* keep number as this site's position, in this run */
        LAST_SAVE /* keep number as this site's position, where this run ends */
    } kind;
    uint64_t number;
};

/* What the threads share, guarded by lock; wake is readable while events wait. */
struct NatsMailbox {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<NatsEvent> events;
    std::deque<NatsTask> tasks;
    int wake = -1;
    bool closing = false;    /* the bridge is closing: the JetStream thread ends */
    bool workerDone = false; /* the JetStream thread has ended */
    natsConnection* connection = nullptr;
};

struct NatsLink {
    NatsMailbox mailbox;
    natsOptions* options = nullptr;
    std::thread worker;
    /* Set by the JetStream thread before READY, used by the loop after it. */
    jsCtx* js = nullptr;
    kvStore* positions = nullptr;
    natsSubscription* live = nullptr;
    std::string servers; /* the nodes' URLs, comma-separated, for the reports */
    std::string where;   /* the one connected to */
    std::string stream;  /* the stream's name, from the topic */
    std::string roomSubject;
    std::string liveSubject;
    std::string ownSubject;
    std::string site;
    int replicas = 1;
    bool connected = false;
    bool ready = false;
    /* The session: this run's claim to it, and whether another run claimed it later (stop, do not fight). */
    uint64_t claimedAt = 0;      /* the claim's sequence in the stream, set before CLAIMED */
    size_t heardBeforeClaim = 0; /* texts from the relay queued when the claim was stored */
    bool takenOver = false;
    std::set<std::string> problems; /* the problems said, until the link works again */
    /* Publishing: one batch in flight at a time, so that the stream keeps each site's order. */
    std::string runId; /* this run's id in the batches it publishes, 16 hex digits */
    unsigned long long nextNumber = 1;
    std::string batch;
    unsigned long long batchNumber = 0;
    bool inFlight = false;
    uint64_t publishedAt = 0;
    uint64_t retryAt = 0;
    /* A stream without a leader answers at once: try again soon, for the election takes seconds. */
    RetryPause pause = MakeRetryPause(100, 500);
    /* Receiving. */
    RoomOrder order;
    bool scanning = false;
    bool scanAgain = false;
    uint64_t streamEnd = 0; /* the stream's last sequence when last looked up */
    std::deque<natsMsg*> held;
    size_t heldBytes = 0;
    uint64_t savedPosition = 0;
    uint64_t saveAt = 0;
    SenderLedger ledger;
    bool oddSubjectReported = false; /* a text under a subject no site publishes to was reported */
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

/* Keeps the site's position in the cluster, closes the connection and frees the client. */
void CloseNats(NatsLink* link);

#endif
