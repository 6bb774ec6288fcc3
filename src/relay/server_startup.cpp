/* The worker thread's entry: the receive buffer, Windows Sockets and the listening socket. */
#include "relay.h"

/*
 * Binds the listener to SERVER_PORT on every IPv4 address, listens and makes it non-blocking.
 * Returns false when the worker must end: silently if bind fails, with a line if the switch does.
 */
static bool StartListening(ServerState* state)
{
    state->listenSocket = socket(AF_INET, SOCK_STREAM, 0);
    memset(&state->addr, 0, sizeof state->addr);
    state->addr.sin_family = AF_INET;
    state->addr.sin_addr.s_addr = INADDR_ANY;
    state->addr.sin_port = htons(SERVER_PORT);
    if (bind(state->listenSocket, (sockaddr*)&state->addr, sizeof state->addr) == SOCKET_ERROR)
        return false;
    while (listen(state->listenSocket, SOMAXCONN) == SOCKET_ERROR) {
    }
    state->nonBlocking = 1;
    if (ioctlsocket(state->listenSocket, FIONBIO, &state->nonBlocking) == SOCKET_ERROR) {
        AppendLog(state->logTarget, "ioctlsocket() failed \n");
        return false;
    }
    state->spareSocket = socket(AF_INET, SOCK_STREAM, 0);
    AppendLog(state->logTarget, "Server listening...\n");
    return true;
}

void ReleaseServer(ServerState* state)
{
    for (int j = 0; j < state->clientCount; j++) {
        closesocket(state->clients[j].socket);
        ReleaseOutbox(&state->clients[j].outbox);
    }
    if (state->listenSocket != INVALID_SOCKET)
        closesocket(state->listenSocket);
    if (state->spareSocket != INVALID_SOCKET)
        closesocket(state->spareSocket);
    free(state->recvBuf);
}

bool StartServer(ServerState* state, HWND logTarget)
{
    state->logTarget = logTarget;
    state->listenSocket = INVALID_SOCKET;
    state->spareSocket = INVALID_SOCKET;
    state->recvBuf = (char*)malloc(RECV_BUF_SIZE + 1);
    if (state->recvBuf == NULL)
        return false;
    state->clientCount = 0;
    state->watchedStale = true;
    return WSAStartup(MAKEWORD(2, 0), &state->wsaData) == 0 && StartListening(state);
}

/* The worker: start-up, then passes of the connection loop until one fails. */
DWORD WINAPI ServerThreadProc(LPVOID parameter)
{
    ServerState state = {};
    if (StartServer(&state, (HWND)parameter))
        while (RunPass(&state)) {
        }
    ReleaseServer(&state);
    return 0;
}
