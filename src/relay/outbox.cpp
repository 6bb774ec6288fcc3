/*
 * A client's outbox: the bytes sent to it that its socket has not taken yet, in order, in a
 * ring that grows up to OUTBOX_LIMIT, so that taking bytes off the front or adding them at the
 * back moves none of those waiting: they move only when the ring grows, into the larger one.
 * A small ring is kept once emptied, for the next pass's texts.
 */
#include "relay.h"

/* How many of length bytes, starting at offset from of the ring, lie before it wraps. */
static int RunBeforeWrap(const Outbox* outbox, int from, int length)
{
    int room = outbox->capacity - from;
    return room < length ? room : length;
}

void ReleaseOutbox(Outbox* outbox)
{
    free(outbox->data);
    *outbox = Outbox{};
}

/* Copies the waiting bytes, in order, to the start of to. */
static void CopyWaiting(const Outbox* outbox, char* to)
{
    if (outbox->length == 0)
        return;
    int first = RunBeforeWrap(outbox, outbox->start, outbox->length);
    memcpy(to, outbox->data + outbox->start, first);
    memcpy(to + first, outbox->data, outbox->length - first);
}

/* Makes room for length more bytes behind those waiting. Returns false past OUTBOX_LIMIT or out of memory. */
static bool ReserveOutbox(Outbox* outbox, int length)
{
    if (length > OUTBOX_LIMIT - outbox->length)
        return false;
    int needed = outbox->length + length;
    if (needed <= outbox->capacity)
        return true;
    int capacity = needed > 2 * outbox->capacity ? needed : 2 * outbox->capacity;
    if (capacity < OUTBOX_FIRST)
        capacity = OUTBOX_FIRST;
    if (capacity > OUTBOX_LIMIT)
        capacity = OUTBOX_LIMIT;
    char* data = (char*)malloc(capacity);
    if (data == NULL)
        return false;
    CopyWaiting(outbox, data);
    free(outbox->data);
    outbox->data = data;
    outbox->start = 0;
    outbox->capacity = capacity;
    return true;
}

bool PutInOutbox(Outbox* outbox, const char* bytes, int length)
{
    if (length == 0)
        return true; /* an empty ring has no capacity to wrap in */
    if (!ReserveOutbox(outbox, length))
        return false;
    int end = (outbox->start + outbox->length) % outbox->capacity;
    int first = RunBeforeWrap(outbox, end, length);
    memcpy(outbox->data + end, bytes, first);
    memcpy(outbox->data, bytes + first, length - first);
    outbox->length += length;
    return true;
}

bool FlushOutbox(Outbox* outbox, SOCKET socket)
{
    for (int part = 0; part < 2 && outbox->length > 0; part++) {
        int run = RunBeforeWrap(outbox, outbox->start, outbox->length);
        int taken = send(socket, outbox->data + outbox->start, run, 0);
        if (taken == SOCKET_ERROR)
            return part > 0;
        outbox->start = (outbox->start + taken) % outbox->capacity;
        outbox->length -= taken;
        if (taken < run)
            break;
    }
    if (outbox->length == 0 && outbox->capacity > OUTBOX_KEPT)
        ReleaseOutbox(outbox);
    else if (outbox->length == 0)
        outbox->start = 0; /* what is gathered next lies in one run, for one send */
    return true;
}
