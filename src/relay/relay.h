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
    bool departing; /* its output failed or overflowed; removed at the start of the next pass */
};

/* The worker's whole state; it belongs to the worker thread alone. */
struct ServerState {
    HWND logTarget;
    char* recvBuf;
    WSADATA wsaData;
    SOCKET listenSocket;
    sockaddr_in addr;
    int addrLen;
    u_long nonBlocking;
    ClientEntry clients[MAX_CLIENTS];
    int clientCount;
    fd_set readSet;
    fd_set writeSet;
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
void RelayMessage(ServerState* state, int sender);
void FlushOutbox(ClientEntry* client);
void ReleaseOutbox(Outbox* outbox);

#endif
