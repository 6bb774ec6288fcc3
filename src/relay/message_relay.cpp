/*
 * The message relay: each text received goes to the pane and, with one NUL, to every other
 * client. What a receiver's socket cannot take at once waits in that receiver's outbox.
 */
#include "relay.h"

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
    if (!PutInOutbox(&receiver->outbox, unit + taken, length - taken))
        receiver->departing = true;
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
