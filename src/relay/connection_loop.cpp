/* The connection loop: one select per pass, at most one accept, then every ready client in table order. */
#include "relay.h"

/* Removes entry j: says so, closes its socket and moves the last entry into its place. */
static void RemoveClient(ServerState* state, int j)
{
    AppendLog(state->logTarget, "Client quit.\n");
    closesocket(state->clients[j].socket);
    ReleaseOutbox(&state->clients[j].outbox);
    state->clientCount--;
    state->clients[j] = state->clients[state->clientCount];
    state->listenerPaused = false;
    state->watchedStale = true;
}

/* Removes the receivers whose output failed or overflowed in the previous pass. */
static void RemoveDepartingClients(ServerState* state)
{
    for (int j = state->clientCount - 1; j >= 0; j--)
        if (state->clients[j].departing)
            RemoveClient(state, j);
}

/* Lists what is watched for reading: the listener, unless it is paused, then every client in table order. */
static void WatchTable(ServerState* state)
{
    FD_ZERO(&state->watchedSet);
    if (!state->listenerPaused)
        FD_SET(state->listenSocket, &state->watchedSet);
    for (int j = 0; j < state->clientCount; j++)
        FD_SET(state->clients[j].socket, &state->watchedSet);
    state->watchedStale = false;
    state->watchedPaused = state->listenerPaused;
}

/*
 * Watches the listener and every client for reading, and those with output waiting for writing.
 * The read set is a copy of the list of them, which is made again only when the table or the
 * listener's pause has changed, as a hundred insertions each pass cost more than the pass's text.
 * A paused listener goes into the exception set instead, where a listener is never reported:
 * select then has a member to watch even with no client, as Windows requires, and waits out
 * its time-out.
 */
static void BuildSocketSets(ServerState* state)
{
    if (state->watchedStale || state->watchedPaused != state->listenerPaused)
        WatchTable(state);
    state->readSet = state->watchedSet;
    FD_ZERO(&state->writeSet);
    FD_ZERO(&state->exceptSet);
    if (state->listenerPaused)
        FD_SET(state->listenSocket, &state->exceptSet);
    for (int j = 0; j < state->clientCount; j++)
        if (state->clients[j].outbox.length > 0)
            FD_SET(state->clients[j].socket, &state->writeSet);
}

static SOCKET AcceptPending(ServerState* state)
{
    state->addrLen = sizeof state->addr;
    return accept(state->listenSocket, (sockaddr*)&state->addr, &state->addrLen);
}

/*
 * After a failed accept, which may be for want of a descriptor: closes the spare to free one
 * and accepts again, so that the pending connection does not keep the listener readable. The
 * connection is kept only if a spare can then be made again; otherwise it is closed at once,
 * as for a full table. Returns the connection to keep, or INVALID_SOCKET. Without any spare,
 * the listener waits out of the read set until a client departs or a spare can be made again.
 */
static SOCKET AcceptWithSpare(ServerState* state)
{
    if (state->spareSocket == INVALID_SOCKET)
        state->spareSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (state->spareSocket == INVALID_SOCKET) {
        state->listenerPaused = true;
        return INVALID_SOCKET;
    }
    closesocket(state->spareSocket);
    SOCKET client = AcceptPending(state);
    state->spareSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (state->spareSocket == INVALID_SOCKET && client != INVALID_SOCKET) {
        closesocket(client);
        client = INVALID_SOCKET;
        state->spareSocket = socket(AF_INET, SOCK_STREAM, 0);
    }
    state->listenerPaused = state->spareSocket == INVALID_SOCKET;
    return client;
}

/*
 * Takes one pending connection into the table. A connection that is gone before it is taken
 * is skipped, and one that finds the table full, or no descriptor left, is closed at once.
 * Returns false when the worker must end: the new socket could not be made non-blocking.
 */
static bool AcceptClient(ServerState* state)
{
    SOCKET client = AcceptPending(state);
    if (client == INVALID_SOCKET)
        client = AcceptWithSpare(state);
    if (client == INVALID_SOCKET)
        return true;
    if (state->clientCount == MAX_CLIENTS) {
        closesocket(client);
        return true;
    }
    ClientEntry* entry = &state->clients[state->clientCount];
    entry->socket = client;
    entry->outbox = Outbox{};
    entry->sendAtPassEnd = false;
    entry->departing = false;
    AppendLog(state->logTarget, "New client.\n");
    state->nonBlocking = 1;
    if (ioctlsocket(client, FIONBIO, &state->nonBlocking) == SOCKET_ERROR) {
        AppendLog(state->logTarget, "ioctlsocket error\n");
        closesocket(client);
        return false;
    }
    state->clientCount++;
    state->watchedStale = true;
    return true;
}

/* Sends what waits for each client that select found writable. */
static void FlushWritableClients(ServerState* state)
{
    for (int j = 0; j < state->clientCount && state->writeSet.fd_count > 0; j++)
        if (FD_ISSET(state->clients[j].socket, &state->writeSet))
            if (!FlushOutbox(&state->clients[j].outbox, state->clients[j].socket))
                state->clients[j].departing = true;
}

/*
 * Receives once from each readable client and relays what came, gathering the texts while
 * another client is still to be read. A client whose receive brings nothing has left: it is
 * removed and the pass ends there, so that the entry moved into its place is looked at afresh
 * by the next select. A departing client is read too: a reset peer's last text still waits in
 * its socket, behind the failed flush. Select leaves only the ready sockets in the read set, so
 * its count says how many clients are still to be read.
 */
static void ServeReadableClients(ServerState* state, bool listenerReady)
{
    int unread = (int)state->readSet.fd_count - (listenerReady ? 1 : 0);
    for (int j = 0; j < state->clientCount && unread > 0; j++) {
        ClientEntry* client = &state->clients[j];
        if (!FD_ISSET(client->socket, &state->readSet))
            continue;
        unread--;
        int received = recv(client->socket, state->recvBuf, RECV_BUF_SIZE, 0);
        if (received < 1) {
            RemoveClient(state, j);
            return;
        }
        state->recvBuf[received] = '\0';
        RelayMessage(state, j, unread > 0);
    }
}

/*
 * While the listener waits for a spare, tries to make one: the shortage of descriptors may
 * have passed without any client leaving. A pass waits at most SPARE_RETRY_MS meanwhile.
 */
static void RetrySpare(ServerState* state)
{
    if (!state->listenerPaused)
        return;
    if (state->spareSocket == INVALID_SOCKET)
        state->spareSocket = socket(AF_INET, SOCK_STREAM, 0);
    state->listenerPaused = state->spareSocket == INVALID_SOCKET;
}

bool RunPass(ServerState* state)
{
    RemoveDepartingClients(state);
    RetrySpare(state);
    BuildSocketSets(state);
    timeval retry = {SPARE_RETRY_MS / 1000, SPARE_RETRY_MS % 1000 * 1000};
    if (select(state->clientCount + 1, &state->readSet, &state->writeSet, &state->exceptSet,
               state->listenerPaused ? &retry : NULL) == SOCKET_ERROR) {
        AppendLog(state->logTarget, "select error\n");
        return false;
    }
    bool listenerReady = FD_ISSET(state->listenSocket, &state->readSet);
    if (listenerReady && !AcceptClient(state))
        return false;
    FlushWritableClients(state);
    ServeReadableClients(state, listenerReady);
    SendGatheredUnits(state);
    return true;
}
