/* The relay server's state record and the steps of its worker, shared by the files of src/relay. */
#ifndef QUILLMOOT_RELAY_H
#define QUILLMOOT_RELAY_H

#include "../quillmoot.h"

/*
 * Most bytes a receiver may have waiting beyond what its socket takes: two full units.
 * A reader that falls further behind than that is not keeping up with the chat; the bound
 * keeps the worst case at MAX_CLIENTS * 2 MiB.
 */
#define OUTBOX_LIMIT (2 * (RECV_BUF_SIZE + 1))

/*
 * Units shorter than this that a pass has for a receiver are gathered in its outbox and sent
 * together once the pass has served every client: one segment, where each send of a socket
 * that sends at once (TCP_NODELAY) would be a segment of its own. Longer ones are sent as they
 * come, behind what was gathered, as copying them would cost more than their send.
 */
#define GATHER_LIMIT 16384

/*
 * The smallest ring an outbox starts with, and the largest it keeps once emptied: a receiver
 * that is sent a pass's texts together every pass then reuses its ring, where a ring made and
 * freed each pass cost more than gathering saved. A larger ring, grown for a slow reader, goes.
 */
#define OUTBOX_FIRST 4096
#define OUTBOX_KEPT GATHER_LIMIT

/* How long a pass waits at most while the listener waits for a spare descriptor. */
#define SPARE_RETRY_MS 1000

/* Bytes sent to a client that its socket has not taken yet, in order: a ring of capacity bytes. */
struct Outbox {
    char* data;
    int start;
    int length;
    int capacity;
};

struct ClientEntry {
    SOCKET socket;
    Outbox outbox;
    /* Its socket had taken all it was sent when this pass gathered units for it in its outbox:
     * they are sent at the end of the pass. */
    bool sendAtPassEnd;
    /* Its output failed or overflowed: it is sent nothing more, but what it sent before it went
     * is still read in this pass; it is removed when that receive ends, or at the next pass. */
    bool departing;
};

/* The worker's whole state; it belongs to the worker thread alone. */
struct ServerState {
    HWND logTarget;
    char* recvBuf;
    WSADATA wsaData;
    SOCKET listenSocket;
    /* Held in reserve, so that when accept fails for want of a descriptor, giving it back
     * makes room to take the pending connection: INVALID_SOCKET while none could be made. */
    SOCKET spareSocket;
    /* No spare could be made: the listener is left out of the read set until a client departs
     * or a spare can be made again, which each pass tries, at least every SPARE_RETRY_MS. */
    bool listenerPaused;
    sockaddr_in addr;
    int addrLen;
    u_long nonBlocking;
    ClientEntry clients[MAX_CLIENTS];
    int clientCount;
    bool unitsGathered; /* this pass has gathered units in outboxes, for SendGatheredUnits */
    /* What each pass's read set starts as (BuildSocketSets); made again once stale, or when the
     * listener's pause is no longer the one it was made for. */
    fd_set watchedSet;
    bool watchedStale;
    bool watchedPaused;
    fd_set readSet;
    fd_set writeSet;
    fd_set exceptSet; /* only ever the paused listener */
};

/* server_startup.cpp */
/* Start-up: the receive buffer, Windows Sockets, the listener. False when the worker must end. */
bool StartServer(ServerState* state, HWND logTarget);
/* Gives back what an ending worker holds: its sockets, outboxes and receive buffer. */
void ReleaseServer(ServerState* state);

/* connection_loop.cpp */
/* One pass: wait in select, accept at most one client, serve the ready ones. False when the worker must end. */
bool RunPass(ServerState* state);

/* message_relay.cpp */
/*
 * Logs the text in recvBuf and passes it, with its NUL, to every client but the sender: gathered
 * when more of this pass's texts may follow (gather), otherwise sent with what was gathered.
 */
void RelayMessage(ServerState* state, int sender, bool gather);
/* Sends each receiver what this pass gathered for it, and leaves the rest for a writable socket. */
void SendGatheredUnits(ServerState* state);

/* outbox.cpp */
/* Puts bytes behind those waiting. Returns false, taking none, past OUTBOX_LIMIT or out of memory. */
bool PutInOutbox(Outbox* outbox, const char* bytes, int length);
/*
 * Sends what waits, both ends of the ring if the socket takes the first whole. Returns false
 * when the first send fails: for a socket that select found writable, the client is gone.
 */
bool FlushOutbox(Outbox* outbox, SOCKET socket);
/* Frees the ring; the outbox is empty again. */
void ReleaseOutbox(Outbox* outbox);

#endif
