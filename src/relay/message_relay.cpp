/*
 * The message relay: each text received goes to the pane and, with one NUL, to every other
 * client. The short texts of one pass reach each receiver together, gathered in its outbox;
 * what a receiver's socket cannot take at once waits there for select to find it writable.
 */
#include "relay.h"

/* Sends the rest of a unit at once; what the socket does not take waits in the outbox. */
static void SendNow(ClientEntry* receiver, const char* unit, int length)
{
    int taken = send(receiver->socket, unit, length, 0);
    if (taken == length)
        return;
    if (taken == SOCKET_ERROR)
        taken = 0; /* full or gone: a writable socket tells which */
    if (!PutInOutbox(&receiver->outbox, unit + taken, length - taken))
        receiver->departing = true;
}

/*
 * Passes one unit to a receiver, behind anything already waiting for it; marks it departing on
 * overflow. While its socket has taken all it was sent before, a short unit is gathered when
 * more may follow in this pass or some already wait gathered, and any other is sent at once,
 * after what was gathered.
 */
static void PassUnit(ClientEntry* receiver, const char* unit, int length, bool gather)
{
    if (receiver->departing)
        return;
    bool caughtUp = receiver->outbox.length == 0 || receiver->sendAtPassEnd;
    if (caughtUp && length < GATHER_LIMIT && (gather || receiver->sendAtPassEnd)) {
        receiver->sendAtPassEnd = true;
    } else if (caughtUp) {
        receiver->sendAtPassEnd = false;
        if (receiver->outbox.length > 0)
            FlushOutbox(&receiver->outbox, receiver->socket);
        if (receiver->outbox.length == 0) {
            SendNow(receiver, unit, length);
            return;
        }
    }
    if (!PutInOutbox(&receiver->outbox, unit, length))
        receiver->departing = true;
}

void RelayMessage(ServerState* state, int sender, bool gather)
{
    state->unitsGathered |= gather;
    AppendLog(state->logTarget, "Received new message:\n");
    AppendLog(state->logTarget, state->recvBuf);
    const char* unit = state->recvBuf;
    int unitLength = (int)strlen(unit) + 1;
    for (int k = 0; k < state->clientCount; k++)
        if (k != sender)
            PassUnit(&state->clients[k], unit, unitLength, gather);
}

void SendGatheredUnits(ServerState* state)
{
    if (!state->unitsGathered)
        return;
    state->unitsGathered = false;
    for (int k = 0; k < state->clientCount; k++) {
        ClientEntry* receiver = &state->clients[k];
        if (receiver->sendAtPassEnd && !receiver->departing)
            FlushOutbox(&receiver->outbox, receiver->socket);
        receiver->sendAtPassEnd = false;
    }
}
