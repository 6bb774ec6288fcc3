/*
 * Which texts of a room on a NATS stream a site passes on, and when. The stream numbers every
 * message once; its leader republishes each as soon as it is stored, with its number and the number
 * of the message before it on the same subject (the same sender). A site passes each once, and each
 * sender's in the order stored; a message whose predecessor has not come waits while the site reads
 * what it missed from the stream itself.
 */
#ifndef QUILLMOOT_ROOM_ORDER_H
#define QUILLMOOT_ROOM_ORDER_H

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

/* A sequence beyond the watermark that waits longer than this for those before it starts a scan. */
constexpr uint64_t ROOM_HOLE_MS = 1000;
/* So many sequences waiting beyond the watermark start a scan at once. */
constexpr size_t ROOM_HOLES_HELD = 65536;

struct RoomOrder {
    uint64_t watermark = 0;   /* every sequence up to here is passed, or gone from the stream */
    std::set<uint64_t> above; /* sequences passed beyond the watermark */
    uint64_t holeSince = 0;   /* when a sequence beyond the watermark began to wait */
    std::unordered_map<std::string, uint64_t> lastBySubject; /* beyond the watermark only */
};

enum OrderVerdict {
    ORDER_PASS, /* new: pass it on */
    ORDER_DROP, /* passed already */
    ORDER_HOLD  /* one before it on its subject is missing: hold it and scan the stream */
};

/* Starts at position: what the stream holds up to there is not this site's to pass. */
void StartOrder(RoomOrder* order, uint64_t position);

/* A republished message: its sequence, its subject and the sequence of the subject's one before. */
OrderVerdict TakeLive(RoomOrder* order, uint64_t sequence, const std::string& subject, uint64_t previous,
                      uint64_t now);

/* A message read from the stream by a scan, which reads in the stream's order from the watermark. */
OrderVerdict TakeScanned(RoomOrder* order, uint64_t sequence, const std::string& subject);

/* The scan has read the stream up to end: everything up to there is passed or gone. */
void EndScan(RoomOrder* order, uint64_t end, uint64_t now);

/* True when what passed beyond the watermark has waited too long, or too much of it: time to scan. */
bool HoleOverdue(const RoomOrder* order, uint64_t now);

#endif
