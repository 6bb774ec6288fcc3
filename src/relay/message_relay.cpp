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

/*
 * Makes room for length more bytes behind those waiting, moving them to the front only when
 * the room behind them runs out. Returns false past OUTBOX_LIMIT or out of memory.
 */
static bool ReserveOutbox(Outbox* outbox, int length)
{
    if (length > OUTBOX_LIMIT - outbox->length)
        return false;
    if (outbox->start + outbox->length + length <= outbox->capacity)
        return true;
    if (outbox->start > 0) {
        memmove(outbox->data, outbox->data + outbox->start, outbox->length);
        outbox->start = 0;
    }
    int needed = outbox->length + length;
    if (needed <= outbox->capacity)
        return true;
    int capacity = needed > 2 * outbox->capacity ? needed : 2 * outbox->capacity;
    if (capacity > OUTBOX_LIMIT)
        capacity = OUTBOX_LIMIT;
    char* data = (char*)realloc(outbox->data, capacity);
    if (data == NULL)
        return false;
    outbox->data = data;
    outbox->capacity = capacity;
    return true;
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
    Outbox* outbox = &receiver->outbox;
    memcpy(outbox->data + outbox->start + outbox->length, unit + taken, length - taken);
    outbox->length += length - taken;
}

/* Sends what waits for a client that select found writable; a send that fails then means it is gone. */
void FlushOutbox(ClientEntry* client)
{
    Outbox* outbox = &client->outbox;
    int taken = send(client->socket, outbox->data + outbox->start, outbox->length, 0);
    if (taken == SOCKET_ERROR) {
        client->departing = true;
        return;
    }
    outbox->start += taken;
    outbox->length -= taken;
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
