/* quillmoot-chat's connection on Windows: Winsock 2 (ws2_32), one non-blocking socket whose
 * events are waited on together with the input and the quit request. */
#include "../chat_platform.h"
#include "wait_handles.h"

#include <winsock2.h>
#include <ws2tcpip.h>

static SOCKET server = INVALID_SOCKET;
static WSAEVENT socketEvent = WSA_INVALID_EVENT;
static bool closeSeen = false; /* FD_CLOSE comes once; afterwards recv finds the end at once */
static bool writable = true;   /* FD_WRITE comes once the socket takes bytes again after a refusal */

static std::string SystemMessage(int code)
{
    char text[256];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.'))
        --length;
    if (length == 0)
        return "error " + std::to_string(code);
    return std::string(text, length);
}

bool PlatformStart(std::string* error)
{
    WSADATA data;
    int failed = WSAStartup(MAKEWORD(2, 2), &data);
    if (failed != 0) {
        *error = "cannot start Windows Sockets: " + SystemMessage(failed);
        return false;
    }
    socketEvent = WSACreateEvent();
    return true;
}

/* Connects a new socket to address, waiting at most CONNECT_TIMEOUT_MS and watching for the
 * quit. Returns the socket, or INVALID_SOCKET (*error set; *quit when the user left). */
static SOCKET ConnectTo(const addrinfo* address, std::string* error, bool* quit)
{
    SOCKET candidate = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (candidate == INVALID_SOCKET) {
        *error = SystemMessage(WSAGetLastError());
        return INVALID_SOCKET;
    }
    /* The socket is non-blocking from here on: the connection is waited for beside the quit. */
    WSAEventSelect(candidate, socketEvent, FD_CONNECT);
    int failure = 0;
    if (connect(candidate, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0)
        failure = WSAGetLastError();
    if (failure == WSAEWOULDBLOCK) {
        HANDLE handles[2] = {QuitEvent(), socketEvent};
        DWORD ready = WaitForMultipleObjects(2, handles, FALSE, CONNECT_TIMEOUT_MS);
        WSANETWORKEVENTS happened = {};
        if (ready == WAIT_OBJECT_0)
            *quit = true;
        else if (ready != WAIT_OBJECT_0 + 1)
            failure = WSAETIMEDOUT;
        else if (WSAEnumNetworkEvents(candidate, socketEvent, &happened) == 0)
            failure =
                happened.lNetworkEvents & FD_CONNECT ? happened.iErrorCode[FD_CONNECT_BIT] : WSAETIMEDOUT;
    }
    if (failure == 0 && !*quit)
        return candidate;
    *error = SystemMessage(failure);
    closesocket(candidate);
    return INVALID_SOCKET;
}

ConnectOutcome PlatformConnect(const std::string& host, unsigned short port, std::string* error)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (lookup != 0) {
        *error = SystemMessage(lookup);
        return NO_SUCH_HOST;
    }
    bool quit = false;
    for (addrinfo* address = found; address != nullptr && server == INVALID_SOCKET && !quit;
         address = address->ai_next)
        server = ConnectTo(address, error, &quit);
    freeaddrinfo(found);
    if (quit)
        return CONNECT_QUIT;
    if (server == INVALID_SOCKET)
        return NOT_CONNECTED;
    /* Each chunk leaves at once, not held back until the one before is acknowledged. */
    BOOL on = TRUE;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    WSAEventSelect(server, socketEvent, FD_READ | FD_WRITE | FD_CLOSE);
    return CONNECTED;
}

void PlatformDisconnect()
{
    if (server != INVALID_SOCKET)
        closesocket(server);
    server = INVALID_SOCKET;
    closeSeen = false;
    writable = true;
}

long PlatformSend(const char* data, size_t size, std::string* error)
{
    int n = send(server, data, static_cast<int>(size), 0);
    if (n >= 0)
        return n;
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) {
        writable = false;
        return 0;
    }
    *error = SystemMessage(code);
    return -1;
}

void PlatformFinishSending()
{
    shutdown(server, SD_SEND);
}

long PlatformReceive(char* buffer, size_t size, std::string* error)
{
    int n = recv(server, buffer, static_cast<int>(size), 0);
    if (n >= 0)
        return n;
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK)
        return -2;
    *error = SystemMessage(code);
    return -1;
}

/* The socket's events since the last look: FD_CLOSE and FD_WRITE are kept, as each comes once. */
static int SocketEvents(int wanted)
{
    WSANETWORKEVENTS happened = {};
    WSAEnumNetworkEvents(server, socketEvent, &happened);
    if (happened.lNetworkEvents & FD_CLOSE)
        closeSeen = true;
    if (happened.lNetworkEvents & FD_WRITE)
        writable = true;
    int events = happened.lNetworkEvents & (FD_READ | FD_CLOSE) ? EVENT_RECEIVE : 0;
    if (writable)
        events |= EVENT_SEND;
    return events & wanted;
}

int PlatformWait(int wanted, int timeoutMs)
{
    if (WaitForSingleObject(QuitEvent(), 0) == WAIT_OBJECT_0)
        return EVENT_QUIT;
    int ready = (closeSeen ? EVENT_RECEIVE : 0) | (writable ? EVENT_SEND : 0);
    if (ready & wanted)
        return ready & wanted;
    HANDLE handles[3] = {QuitEvent()};
    DWORD count = 1;
    bool watchSocket = server != INVALID_SOCKET && (wanted & (EVENT_RECEIVE | EVENT_SEND));
    if (watchSocket)
        handles[count++] = socketEvent;
    if ((wanted & EVENT_INPUT) && InputHandle() != nullptr)
        handles[count++] = InputHandle();
    DWORD which = WaitForMultipleObjects(count, handles, FALSE,
                                         timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (which == WAIT_OBJECT_0)
        return EVENT_QUIT;
    if (which == WAIT_TIMEOUT || which == WAIT_FAILED)
        return 0;
    if (watchSocket && which == WAIT_OBJECT_0 + 1)
        return SocketEvents(wanted);
    return EVENT_INPUT;
}

uint64_t PlatformNow()
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<uint64_t>(now.QuadPart / (frequency.QuadPart / 1000));
}
