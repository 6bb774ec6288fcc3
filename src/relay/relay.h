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

/* Bytes sent to a client that its socket has not taken yet, in order. */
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

/* connection_loop.cpp */
void RunConnectionLoop(ServerState* state);

/* message_relay.cpp */
void RelayMessage(ServerState* state, int sender);
void FlushOutbox(ClientEntry* client);
void ReleaseOutbox(Outbox* outbox);

#endif
