/*
 * The message relay: each text received goes to the pane and, with one NUL, to every other
 * client. What a receiver's socket cannot take at once waits in that receiver's outbox.
 */
#include "relay.h"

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
    int first = outbox->capacity - outbox->start < outbox->length ? outbox->capacity - outbox->start : outbox->length;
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

/* Puts bytes behind those waiting; the outbox is a ring, so nothing waiting ever moves. */
static void AppendOutbox(Outbox* outbox, const char* bytes, int length)
{
    int end = (outbox->start + outbox->length) % outbox->capacity;
    int first = outbox->capacity - end < length ? outbox->capacity - end : length;
    memcpy(outbox->data + end, bytes, first);
    memcpy(outbox->data, bytes + first, length - first);
    outbox->length += length;
}

/* Sends one unit to a receiver, behind anything already waiting for it; marks it departing on overflow. */
static void SendUnit(ClientEntry* receiver, const char* unit, int length)
{
    if (receiver->departing)
        return;
    int taken = 0;
    if (receiver->outbox.length == 0) {
        taken = send(receiver->socket, unit, length, 0);
        if (taken == length)
            return;
        if (taken == SOCKET_ERROR)
            taken = 0; /* full or gone: a writable socket tells which */
    }
    if (!ReserveOutbox(&receiver->outbox, length - taken)) {
        receiver->departing = true;
        return;
    }
    AppendOutbox(&receiver->outbox, unit + taken, length - taken);
}

/*
 * Sends what waits for a client that select found writable, both ends of the ring if it
 * takes the first whole; a send that fails then means the client is gone.
 */
void FlushOutbox(ClientEntry* client)
{
    Outbox* outbox = &client->outbox;
    for (int part = 0; part < 2 && outbox->length > 0; part++) {
        int contiguous = outbox->capacity - outbox->start < outbox->length ? outbox->capacity - outbox->start
                                                                           : outbox->length;
        int taken = send(client->socket, outbox->data + outbox->start, contiguous, 0);
        if (taken == SOCKET_ERROR) {
            if (part == 0)
                client->departing = true;
            return;
        }
        outbox->start = (outbox->start + taken) % outbox->capacity;
        outbox->length -= taken;
        if (taken < contiguous)
            break;
    }
    if (outbox->length == 0)
        ReleaseOutbox(outbox);
}

/* Logs the text of the message in recvBuf and sends it, with its NUL, to every client but the sender. */
void RelayMessage(ServerState* state, int sender)
{
    AppendLog(state->logTarget, "Received new message:\n");
    AppendLog(state->logTarget, state->recvBuf);
    int unitLength = (int)strlen(state->recvBuf) + 1;
    for (int k = 0; k < state->clientCount; k++)
        if (k != sender)
            SendUnit(&state->clients[k], state->recvBuf, unitLength);
}
