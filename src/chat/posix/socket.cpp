/* quillmoot-chat's connection on POSIX: one non-blocking TCP socket, and the one wait point,
 * ppoll on it together with the input, the outputs with bytes queued and the signals that end
 * the client. */
#include "../chat_platform.h"
#include "line_editor.h"
#include "output_queues.h"
#include "signals.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static int server = -1;

bool PlatformStart(std::string*)
{
    OpenOutputs();
    return true;
}

/* Connects a new non-blocking socket to address, waiting at most CONNECT_TIMEOUT_MS and
 * watching for the quit. Returns the socket, or -1 (*error set; *quit when the user left). */
static int ConnectTo(const addrinfo* address, std::string* error, bool* quit)
{
    int candidate = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (candidate < 0) {
        *error = std::strerror(errno);
        return -1;
    }
    if (connect(candidate, address->ai_addr, address->ai_addrlen) == 0)
        return candidate;
    int failure = errno;
    if (failure == EINPROGRESS) {
        pollfd watched = {candidate, POLLOUT, 0};
        int ready = WaitWithSignals(&watched, 1, CONNECT_TIMEOUT_MS);
        socklen_t length = sizeof failure;
        if (QuitRequested())
            *quit = true;
        else if (ready == 0)
            failure = ETIMEDOUT;
        else if (getsockopt(candidate, SOL_SOCKET, SO_ERROR, &failure, &length) == 0 && failure == 0)
            return candidate;
    }
    *error = std::strerror(failure);
    close(candidate);
    return -1;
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
    bool quit = false;
    for (addrinfo* address = found; address != nullptr && server < 0 && !quit; address = address->ai_next)
        server = ConnectTo(address, error, &quit);
    freeaddrinfo(found);
    if (quit)
        return CONNECT_QUIT;
    if (server < 0)
        return NOT_CONNECTED;
    /* Each chunk leaves at once, not held back until the one before is acknowledged. */
    int on = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return CONNECTED;
}

void PlatformDisconnect()
{
    if (server >= 0)
        close(server);
    server = -1;
}

long PlatformSend(const char* data, size_t size, std::string* error)
{
    for (;;) {
        ssize_t n = send(server, data, size, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR) {
            *error = std::strerror(errno);
            return -1;
        }
    }
}

void PlatformFinishSending()
{
    shutdown(server, SHUT_WR);
}

long PlatformReceive(char* buffer, size_t size, std::string* error)
{
    ssize_t n = recv(server, buffer, size, 0);
    if (n >= 0)
        return static_cast<long>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return -2;
    *error = std::strerror(errno);
    return -1;
}

/* Watches the outputs that have bytes queued, in the two entries at fds. */
static void WatchOutputs(pollfd* fds)
{
    int waiting[2];
    int count = WaitingDescriptors(waiting);
    for (int i = 0; i < 2; ++i)
        fds[i] = {i < count ? waiting[i] : -1, POLLOUT, 0};
}

int PlatformWait(int wanted, int timeoutMs)
{
    /* Keys already read are taken at once, without waiting for the terminal. */
    bool keysWaiting = (wanted & EVENT_INPUT) && KeysWaiting();
    short socketEvents = (wanted & EVENT_RECEIVE ? POLLIN : 0) | (wanted & EVENT_SEND ? POLLOUT : 0);
    pollfd watched[4] = {{socketEvents != 0 ? server : -1, socketEvents, 0},
                         {(wanted & EVENT_INPUT) && !keysWaiting ? STDIN_FILENO : -1, POLLIN, 0}};
    if (wanted & EVENT_OUTPUT)
        WatchOutputs(&watched[2]);
    else
        watched[2] = watched[3] = {-1, POLLOUT, 0};
    int ready = WaitWithSignals(watched, 4, keysWaiting ? 0 : timeoutMs);
    if (TakeResize())
        EditorResized();
    if (QuitRequested())
        return EVENT_QUIT;
    int events = keysWaiting ? EVENT_INPUT : 0;
    if (ready <= 0)
        return events;
    /* An error or hang-up is seen by the next receive or send. */
    if (watched[0].revents & (POLLIN | POLLERR | POLLHUP))
        events |= wanted & EVENT_RECEIVE ? EVENT_RECEIVE : EVENT_SEND;
    if (watched[0].revents & POLLOUT)
        events |= EVENT_SEND;
    if (watched[1].revents != 0)
        events |= EVENT_INPUT;
    if ((watched[2].revents | watched[3].revents) != 0)
        events |= EVENT_OUTPUT;
    return events;
}

uint64_t PlatformNow()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}
