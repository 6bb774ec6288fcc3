/*
 * The NATS link's other threads: libnats's callbacks, which only post events, and the bridge's
 * JetStream thread, which makes the calls that wait on the cluster (joining the room, reading the
 * stream, keeping the site's position) so that the bridge's loop never does.
 */
#ifndef QUILLMOOT_NATS_WORKER_H
#define QUILLMOOT_NATS_WORKER_H

#include "nats_link.h"

#include <string>

/* The headers that carry the sender's run id and the batch's number in that run. */
constexpr const char* RUN_HEADER = "Quillmoot-Run";
constexpr const char* NUMBER_HEADER = "Quillmoot-Number";
/* The header of a run's claim to its site's session, which carries the run id. */
constexpr const char* CLAIM_HEADER = "Quillmoot-Claim";

/* Hands an event to the loop and wakes it. */
void PostNatsEvent(NatsLink* link, NatsEvent event);

/* The options: the nodes, the credentials, TLS, the callbacks. Returns false with error set. */
bool SetNatsOptions(NatsLink* link, const BridgeArgs& args, const std::string& password, std::string* error);

/* The JetStream thread's work, until the link closes. */
void RunNatsWorker(NatsLink* link);

/* A failed libnats call in words, with libnats's own account of it when it gave one. */
std::string ExplainNats(const char* what, natsStatus status, int jetStreamError);

/* The last value of a header (the server's own, when a publisher wrote the same key), or null. */
const char* LastHeader(natsMsg* message, const char* key);

#endif
