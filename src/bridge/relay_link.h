/*
 * The bridge's side of its local relay: one TCP client that reads the relay's texts and says the
 * broker's, by the sending rule every program shares, and comes back by itself when the relay goes.
 */
#ifndef QUILLMOOT_RELAY_LINK_H
#define QUILLMOOT_RELAY_LINK_H

#include "line_queue.h"
#include "retry_pause.h"
#include "text_queue.h"
#include "text_splitter.h"

#include <cstdint>
#include <string>
#include <vector>

/* A connection attempt that has not completed in this long is given up and tried again. */
constexpr uint64_t RELAY_CONNECT_LIMIT_MS = 5000;
/* A relay that closes a connection sooner than this, with nothing said, is full; one that keeps it this long is not. */
constexpr uint64_t RELAY_FULL_MS = 1000;
/* The longest the relay's thread waits without looking at its link. */
constexpr uint64_t RELAY_LOOK_MS = 1000;

struct RelayLink {
    std::string host;
    unsigned short port = 0;
    std::string where; /* "HOST:PORT", for the reports */
    int socket = -1;
    bool connected = false; /* the connection is up, not still being made */
    bool settled = false;   /* it has been up for RELAY_FULL_MS, or brought a text: the relay is not full */
    bool reportedDown = false;
    bool reportedFull = false; /* the relay was said to be full, and has not let the bridge in since */
    int quickCloses = 0;       /* connections the relay closed as soon as they were made, running */
    uint64_t connectedAt = 0;
    uint64_t attemptEndsAt = 0;
    uint64_t retryAt = 0;
    RetryPause pause = MakeRetryPause(100, 3000);
    TextSplitter splitter;
    std::vector<std::string> heard; /* the texts of one read, handed to the queue together */
    LineQueue lines;                /* what goes to the relay next, taken from the queue for it */
    std::string unsent;             /* the end of a chunk the socket has not taken yet */
};

/* The poll events the link waits for, with its socket (-1 when it has none). */
short RelayEvents(const RelayLink* link);

/* How long the link can wait for its socket before it has something to do on its own, in ms. */
uint64_t RelayIdleMs(const RelayLink* link, const TextQueue* toRelay, uint64_t now);

/*
 * Does what is due: starts a connection when one is due, takes the socket's events (revents, 0 when
 * the socket was not ready), puts each text the relay sends into toBroker and says what waits in
 * toRelay once the relay has taken the bridge in (not turned it away, being full). A lost connection
 * is reported and tried again after a growing pause; a full relay is reported once.
 */
void ServeRelay(RelayLink* link, short revents, TextQueue* toBroker, TextQueue* toRelay, uint64_t now);

/*
 * Serves the link as ServeRelay does, on a thread of its own, until stop becomes readable: waits on
 * the socket and on the wake of toRelay, for at most RELAY_LOOK_MS at a time.
 */
void RunRelay(RelayLink* link, int stop, TextQueue* toBroker, TextQueue* toRelay);

/* Closes the connection, if there is one. */
void CloseRelay(RelayLink* link);

#endif
