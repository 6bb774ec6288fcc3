/* The watermark of a room's stream and each sender's last sequence. */
#include "room_order.h"

/* Beyond this many subjects, those at or below the watermark (which it stands for) are forgotten. */
constexpr size_t SUBJECTS_KEPT = 1024;

/*
 * Moves the watermark over the sequences passed right after it, and forgets what it now covers;
 * moved says the watermark moved before (a scan's end), so that the senders are looked over.
 */
static void Absorb(RoomOrder* order, uint64_t now, bool moved)
{
    while (!order->above.empty() && *order->above.begin() <= order->watermark + 1) {
        moved = moved || *order->above.begin() == order->watermark + 1;
        if (*order->above.begin() == order->watermark + 1)
            order->watermark++;
        order->above.erase(order->above.begin());
    }
    order->holeSince = order->above.empty() ? 0 : order->holeSince != 0 ? order->holeSince : now;
    if (moved && order->lastBySubject.size() > SUBJECTS_KEPT)
        for (auto at = order->lastBySubject.begin(); at != order->lastBySubject.end();)
            at = at->second <= order->watermark ? order->lastBySubject.erase(at) : std::next(at);
}

void StartOrder(RoomOrder* order, uint64_t position)
{
    *order = RoomOrder{};
    order->watermark = position;
}

OrderVerdict TakeLive(RoomOrder* order, uint64_t sequence, const std::string& subject, uint64_t previous,
                      uint64_t now)
{
    if (sequence <= order->watermark || order->above.count(sequence) != 0)
        return ORDER_DROP;
    uint64_t& last = order->lastBySubject[subject];
    if (sequence <= last)
        return ORDER_DROP;
    /* The one before it was passed, or lies at or below the watermark (passed, or not ours). */
    if (previous != last && previous > order->watermark)
        return ORDER_HOLD;
    last = sequence;
    order->above.insert(sequence);
    Absorb(order, now, false);
    return ORDER_PASS;
}

OrderVerdict TakeScanned(RoomOrder* order, uint64_t sequence, const std::string& subject)
{
    if (sequence <= order->watermark)
        return ORDER_DROP;
    auto found = order->lastBySubject.find(subject);
    bool passed = order->above.count(sequence) != 0 ||
                  (found != order->lastBySubject.end() && sequence <= found->second);
    /* The scan reads in order: what lies before this sequence is read, or gone. */
    order->watermark = sequence;
    order->above.erase(order->above.begin(), order->above.upper_bound(sequence));
    if (passed)
        return ORDER_DROP;
    order->lastBySubject[subject] = sequence;
    return ORDER_PASS;
}

void EndScan(RoomOrder* order, uint64_t end, uint64_t now)
{
    if (end > order->watermark)
        order->watermark = end;
    order->holeSince = 0;
    Absorb(order, now, true);
}

bool HoleOverdue(const RoomOrder* order, uint64_t now)
{
    return !order->above.empty() &&
           (order->above.size() >= ROOM_HOLES_HELD || now >= order->holeSince + ROOM_HOLE_MS);
}
