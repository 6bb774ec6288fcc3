/* quillmoot-chat's connection on POSIX: one blocking TCP socket, watched with poll together
 * with standard input. */
#include "../chat_platform.h"
#include "process.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static int server = -1;

bool PlatformStart(std::string*)
{
    return true;
}

ConnectOutcome PlatformConnect(const std::string& host, unsigned short port, std::string* error)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (lookup != 0) {
        *error = lookup == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(lookup);
        return NO_SUCH_HOST;
    }
    for (addrinfo* address = found; address != nullptr && server < 0; address = address->ai_next) {
        int candidate = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (candidate >= 0 && connect(candidate, address->ai_addr, address->ai_addrlen) == 0) {
            server = candidate;
        } else {
            *error = std::strerror(errno);
            if (candidate >= 0)
                close(candidate);
        }
    }
    freeaddrinfo(found);
    if (server < 0)
        return NOT_CONNECTED;
    /* Each text leaves at once, not held back until the one before is acknowledged. */
    int on = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return CONNECTED;
}

bool PlatformSend(const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(server, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void PlatformFinishSending()
{
    shutdown(server, SHUT_WR);
}

long PlatformReceive(char* buffer, size_t size, std::string* error)
{
    ssize_t n = recv(server, buffer, size, MSG_DONTWAIT);
    if (n >= 0)
        return static_cast<long>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return -2;
    *error = std::strerror(errno);
    return -1;
}

int PlatformWait(int timeoutMs, bool wantInput)
{
    pollfd watched[2] = {{server, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int ready = poll(watched, wantInput ? 2 : 1, timeoutMs);
    if (TakeResize())
        ConsoleResized();
    if (QuitRequested())
        return EVENT_QUIT;
    if (ready <= 0)
        return 0;
    int events = 0;
    if (watched[0].revents != 0)
        events |= EVENT_SOCKET;
    if (wantInput && watched[1].revents != 0)
        events |= EVENT_INPUT;
    return events;
}

uint64_t PlatformNow()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}
