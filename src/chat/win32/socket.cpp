/* quillmoot-chat's connection on Windows: Winsock 2 (ws2_32), the socket's events waited on
 * together with the input and the quit request. */
#include "../chat_platform.h"
#include "process.h"

#include <winsock2.h>
#include <ws2tcpip.h>

static SOCKET server = INVALID_SOCKET;
static WSAEVENT socketEvent = WSA_INVALID_EVENT;
static bool closeSeen = false; /* FD_CLOSE comes once; afterwards recv finds the end at once */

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
    if (failed != 0)
        *error = "cannot start Windows Sockets: " + SystemMessage(failed);
    return failed == 0;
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
    for (addrinfo* address = found; address != nullptr && server == INVALID_SOCKET;
         address = address->ai_next) {
        SOCKET candidate = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (candidate != INVALID_SOCKET &&
            connect(candidate, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0) {
            server = candidate;
        } else {
            *error = SystemMessage(WSAGetLastError());
            if (candidate != INVALID_SOCKET)
                closesocket(candidate);
        }
    }
    freeaddrinfo(found);
    if (server == INVALID_SOCKET)
        return NOT_CONNECTED;
    /* Each text leaves at once, not held back until the one before is acknowledged. */
    BOOL on = TRUE;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    socketEvent = WSACreateEvent();
    WSAEventSelect(server, socketEvent, FD_READ | FD_CLOSE);
    return CONNECTED;
}

/* The socket is non-blocking (WSAEventSelect made it so): a full send buffer is waited out. */
bool PlatformSend(const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        int n = send(server, data.data() + sent, static_cast<int>(data.size() - sent), 0);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK)
            return false;
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(server, &writable);
        if (select(0, nullptr, &writable, nullptr, nullptr) == SOCKET_ERROR)
            return false;
    }
    return true;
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

int PlatformWait(int timeoutMs, bool wantInput)
{
    if (closeSeen)
        return EVENT_SOCKET;
    HANDLE handles[3] = {QuitEvent(), socketEvent, InputHandle()};
    DWORD count = wantInput && handles[2] != nullptr ? 3 : 2;
    DWORD ready = WaitForMultipleObjects(count, handles, FALSE,
                                         timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (ready == WAIT_OBJECT_0)
        return EVENT_QUIT;
    if (ready == WAIT_OBJECT_0 + 1) {
        WSANETWORKEVENTS happened;
        WSAEnumNetworkEvents(server, socketEvent, &happened);
        if (happened.lNetworkEvents & FD_CLOSE)
            closeSeen = true;
        return EVENT_SOCKET;
    }
    return ready == WAIT_OBJECT_0 + 2 ? EVENT_INPUT : 0;
}

uint64_t PlatformNow()
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<uint64_t>(now.QuadPart / (frequency.QuadPart / 1000));
}
