/* The TCP client of the local relay: non-blocking connect, reads split at NUL, paced sending. */
#include "relay_link.h"
#include "bridge_log.h"
#include "clock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

/* What the link holds in its line queue at most, so that texts wait in the bounded queue. */
constexpr size_t LINES_HELD = SEND_CHUNK_LIMIT;
/* The most one read of the relay takes. */
constexpr size_t RELAY_READ_SIZE = 262144;
/*
 * The most reads of the relay in one pass of the loop. The relay drops a receiver that falls 2 MiB
 * behind, so the bridge takes all it has (up to 4 MiB) before it turns to what it says to the relay
 * (and to the broker, when the two share a loop); the bound keeps a relay that never stops from
 * starving them.
 */
constexpr int RELAY_READS_PER_PASS = 16;

void CloseRelay(RelayLink* link)
{
    if (link->socket >= 0)
        close(link->socket);
    link->socket = -1;
    link->connected = false;
}

/* Ends the connection or attempt and sets the next one after a growing pause. */
static void DropRelay(RelayLink* link, uint64_t now)
{
    link->settled = false;
    CloseRelay(link);
    link->splitter = TextSplitter{};
    link->retryAt = now + TakePause(&link->pause);
}

/* Ends the connection or attempt as DropRelay does, reporting a lost connection and the first failure to reach it. */
static void RelayDown(RelayLink* link, const char* reason, uint64_t now)
{
    if (link->connected && !link->reportedFull)
        BridgeLog("lost the relay %s: %s; reconnecting", link->where.c_str(), reason);
    else if (!link->connected && !link->reportedDown)
        BridgeLog("cannot reach the relay %s: %s; retrying", link->where.c_str(), reason);
    if (!link->connected)
        link->quickCloses = 0; /* a relay that cannot be reached is not a full one */
    link->reportedDown = true;
    DropRelay(link, now);
}

/*
 * The relay closed the connection as soon as it was made, with nothing said. The first time it
 * may have been stopping; twice running, it is full: said once, however often it turns the bridge
 * away, and tried again after the growing pause.
 */
static void RelayClosedAtOnce(RelayLink* link, uint64_t now)
{
    if (++link->quickCloses < 2 || link->reportedFull) {
        RelayDown(link, "it closed the connection", now);
        return;
    }
    BridgeLog(
        "the relay %s closes the connection as soon as it is made: it is full (100 clients, this bridge "
        "among them), and this site is cut off from the room until someone there leaves; retrying",
        link->where.c_str());
    link->reportedFull = true;
    DropRelay(link, now);
}

/* The connection has lasted, or brought a text: the relay took the bridge in. */
static void Settle(RelayLink* link)
{
    link->settled = true;
    link->reportedDown = false;
    ResetPause(&link->pause);
    if (link->reportedFull)
        BridgeLog("connected to the relay %s again: this site is back in the room", link->where.c_str());
    else if (link->quickCloses > 0) /* held back when the connection was made */
        BridgeLog("connected to the relay %s", link->where.c_str());
    link->reportedFull = false;
    link->quickCloses = 0;
}

/* The relay's IPv4 address. Returns false with reason set when the host cannot be found. */
static bool ResolveRelay(const RelayLink* link, sockaddr_in* address, const char** reason)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int failure = getaddrinfo(link->host.c_str(), nullptr, &hints, &found);
    if (failure != 0) {
        *reason = gai_strerror(failure);
        return false;
    }
    *address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    address->sin_port = htons(link->port);
    freeaddrinfo(found);
    return true;
}

/* Starts a non-blocking connection to the relay; a failure now is handled as a lost connection. */
static void StartRelayConnection(RelayLink* link, uint64_t now)
{
    sockaddr_in address;
    const char* reason = nullptr;
    if (!ResolveRelay(link, &address, &reason)) {
        RelayDown(link, reason, now);
        return;
    }
    link->socket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    /*
     * Each text goes at once: with Nagle's algorithm a short text behind one the relay has not
     * acknowledged yet waits for its delayed acknowledgement, some 40 ms for every far text.
     */
    int noDelay = 1;
    if (link->socket >= 0)
        setsockopt(link->socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (link->socket < 0 ||
        (connect(link->socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
         errno != EINPROGRESS)) {
        RelayDown(link, std::strerror(errno), now);
        return;
    }
    link->attemptEndsAt = now + RELAY_CONNECT_LIMIT_MS;
}

/* The connection attempt has come to an end: up, or failed. */
static void FinishConnecting(RelayLink* link, uint64_t now)
{
    int failure = 0;
    socklen_t size = sizeof failure;
    getsockopt(link->socket, SOL_SOCKET, SO_ERROR, &failure, &size);
    if (failure != 0) {
        RelayDown(link, std::strerror(failure), now);
        return;
    }
    link->connected = true;
    link->connectedAt = now;
    if (link->quickCloses == 0 && !link->reportedFull)
        BridgeLog("connected to the relay %s", link->where.c_str());
}

/*
 * Takes one read of what the relay sent and queues its texts for the broker. Returns the bytes
 * read: 0 when none were waiting, -1 when the connection ended.
 */
static ssize_t ReadRelayOnce(RelayLink* link, TextQueue* toBroker, uint64_t now)
{
    static char buffer[RELAY_READ_SIZE];
    ssize_t received = recv(link->socket, buffer, sizeof buffer, 0);
    if (received < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    if (received == 0 && !link->settled && now < link->connectedAt + RELAY_FULL_MS) {
        RelayClosedAtOnce(link, now);
        return -1;
    }
    if (received <= 0) {
        RelayDown(link, received == 0 ? "it closed the connection" : std::strerror(errno), now);
        return -1;
    }
    if (!link->settled)
        Settle(link);
    /*
     * Each text is handed to the queue, not copied: the splitter starts the next one afresh. By
     * swap rather than a move: GCC 12's LTO takes a move of the splitter's text for an overflow.
     */
    SplitTexts(&link->splitter, buffer, static_cast<size_t>(received), [link](std::string& text) {
        if (text.empty())
            return;
        link->heard.emplace_back();
        link->heard.back().swap(text);
    });
    PushTexts(toBroker, &link->heard);
    return received;
}

/* Reads the relay until it has nothing more waiting, or for the pass's reads; false when the connection ended. */
static bool ReadRelay(RelayLink* link, TextQueue* toBroker, uint64_t now)
{
    for (int reads = 0; reads < RELAY_READS_PER_PASS; ++reads) {
        ssize_t received = ReadRelayOnce(link, toBroker, now);
        if (received < 0)
            return false;
        if (received < static_cast<ssize_t>(RELAY_READ_SIZE)) /* the socket has given all it held */
            return true;
    }
    return true;
}

/* Sends the rest of the last chunk, else a new one from the queues. */
static void SendRelay(RelayLink* link, TextQueue* toRelay, uint64_t now)
{
    if (link->unsent.empty()) {
        std::string text;
        while (QueuedBytes(&link->lines) < LINES_HELD && TakeText(toRelay, SIZE_MAX, &text))
            QueueText(&link->lines, "", text);
        link->unsent = TakeChunk(&link->lines);
    }
    if (link->unsent.empty())
        return;
    ssize_t sent = send(link->socket, link->unsent.data(), link->unsent.size(), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (sent < 0) {
        RelayDown(link, std::strerror(errno), now);
        return;
    }
    link->unsent.erase(0, static_cast<size_t>(sent));
}

short RelayEvents(const RelayLink* link)
{
    if (link->socket < 0)
        return 0;
    if (!link->connected)
        return POLLOUT;
    return POLLIN | (link->unsent.empty() ? 0 : POLLOUT);
}

uint64_t RelayIdleMs(const RelayLink* link, const TextQueue* toRelay, uint64_t now)
{
    bool waiting = QueuedTexts(toRelay) > 0 || QueuedBytes(&link->lines) > 0;
    uint64_t due = link->socket < 0        ? link->retryAt
                   : !link->connected      ? link->attemptEndsAt
                   : !link->settled        ? link->connectedAt + RELAY_FULL_MS
                   : !link->unsent.empty() ? UINT64_MAX /* the socket says when it takes more */
                   : waiting               ? now
                                           : UINT64_MAX;
    return due > now ? due - now : 0;
}

void ServeRelay(RelayLink* link, short revents, TextQueue* toBroker, TextQueue* toRelay, uint64_t now)
{
    if (link->socket < 0) {
        if (now >= link->retryAt)
            StartRelayConnection(link, now);
        return;
    }
    if (!link->connected) {
        if (revents != 0)
            FinishConnecting(link, now);
        else if (now >= link->attemptEndsAt)
            RelayDown(link, "no answer", now);
        return;
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadRelay(link, toBroker, now))
        return;
    if (!link->settled && now >= link->connectedAt + RELAY_FULL_MS)
        Settle(link);
    /* Not before: what a full relay takes in before it closes the connection would be lost. */
    if (link->settled)
        SendRelay(link, toRelay, now);
}

void RunRelay(RelayLink* link, int stop, TextQueue* toBroker, TextQueue* toRelay)
{
    for (;;) {
        uint64_t idle = RelayIdleMs(link, toRelay, NowMs());
        pollfd waits[3] = {
            {stop, POLLIN, 0}, {link->socket, RelayEvents(link), 0}, {toRelay->wake, POLLIN, 0}};
        poll(waits, 3, static_cast<int>(idle < RELAY_LOOK_MS ? idle : RELAY_LOOK_MS));
        if (waits[0].revents != 0)
            return;
        if (waits[2].revents != 0)
            ClearWake(toRelay);
        ServeRelay(link, waits[1].revents, toBroker, toRelay, NowMs());
    }
}
