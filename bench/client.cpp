// Connecting, pumping and waiting for the load generator's clients.
#include "client.h"
#include "loopback.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

Client Connect(int rcvbuf)
{
    Client c;
    c.fd = ConnectLoopback(7777, rcvbuf);
    if (c.fd < 0)
        Die("cannot connect to 127.0.0.1:7777");
    int on = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Pump and Flush loop until the socket has no more to give or take, so on a blocking socket
    // they would hang there.
    fcntl(c.fd, F_SETFL, O_NONBLOCK);
    return c;
}

namespace {

// Stops at the first send that takes nothing, whether the socket is full or broken, and keeps the
// rest in c.out. An error is not reported here; a lost connection shows in Pump's recv.
void Flush(Client& c)
{
    while (!c.out.empty()) {
        ssize_t sent = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        c.out.erase(0, sent);
    }
}

// Asks the poller to wait for room to send exactly while c has output waiting.
void Rewatch(int poller, Client& c)
{
    // Saves a system call while nothing changes. Watching for room with nothing to send would make
    // the level-triggered poller wake at once, over and over.
    if (c.watchingOut == !c.out.empty())
        return;
    c.watchingOut = !c.out.empty();
    epoll_event event = {EPOLLIN | (c.watchingOut ? EPOLLOUT : 0u), {.ptr = &c}};
    epoll_ctl(poller, EPOLL_CTL_MOD, c.fd, &event);
}

} // namespace

bool Pump(Client& c)
{
    Flush(c);
    // The poller is level-triggered: a short read means the socket is empty for now, and
    // skipping the recv that would say so halves the calls per text.
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
        if (got > 0)
            c.in.append(buffer, got);
        if (got > 0 && (size_t)got < sizeof buffer)
            return true;
        // Zero bytes is the server's close. EAGAIN and EINTR leave the client open, and the poller
        // reports it again if data remains.
        if (got <= 0)
            return got < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

void Send(int poller, Client& c, const std::string& text)
{
    c.out += text;
    Flush(c);
    Rewatch(poller, c);
}

void SendAllOn(int fd, const char* data, size_t size, int waitMs)
{
    while (size > 0) {
        ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= static_cast<size_t>(sent);
            continue;
        }
        pollfd room = {fd, POLLOUT, 0};
        // EINTR passes both checks and simply sends again; only a full socket waits in poll.
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            Die(("a send failed: " + std::string(strerror(errno))).c_str());
        if (sent < 0 && errno == EAGAIN && poll(&room, 1, waitMs) != 1)
            Die(("a connection took nothing for " + std::to_string(waitMs / 1000) + " s").c_str());
    }
}

// Goes past c.out, so bytes still queued there by Send would be overtaken.
void SendAll(const Client& c, const std::string& text)
{
    SendAllOn(c.fd, text.data(), text.size(), 60000);
}

bool TakeUnit(Client& c, std::string* unit)
{
    size_t end = c.in.find('\0');
    if (end == std::string::npos)
        return false;
    // With "ab", NUL, "cd" in c.in, unit becomes "ab" and "cd" stays for the next call. A null
    // unit just discards.
    if (unit)
        unit->assign(c.in, 0, end);
    c.in.erase(0, end + 1);
    return true;
}

std::string Text(size_t length, char fill)
{
    // length must be at least 1, as 0 would wrap around. Text(5, 'm') is four 'm' and the NUL.
    return std::string(length - 1, fill) + '\0';
}

int NewPoller()
{
    int poller = epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0)
        Die("cannot make an epoll set");
    return poller;
}

void Watch(int poller, Client& c)
{
    c.watchingOut = !c.out.empty();
    // The set keeps c's address, so c must not move while it is watched.
    epoll_event event = {EPOLLIN | (c.watchingOut ? EPOLLOUT : 0u), {.ptr = &c}};
    if (epoll_ctl(poller, EPOLL_CTL_ADD, c.fd, &event) != 0)
        Die("cannot watch a client");
}

void Unwatch(int poller, Client& c)
{
    epoll_ctl(poller, EPOLL_CTL_DEL, c.fd, nullptr);
}

int WaitReady(int poller, int ms, Client** ready, int capacity)
{
    epoll_event events[256];
    int count = epoll_wait(poller, events, std::min(capacity, 256), ms);
    for (int i = 0; i < count; i++) {
        Client& c = *(Client*)events[i].data.ptr;
        c.open = Pump(c);
        Rewatch(poller, c);
        ready[i] = &c;
    }
    // A failed or interrupted wait counts as nobody ready.
    return std::max(count, 0);
}

double RoundTrip(int poller, Client& sender, long receivers, const std::string& text, double timeout)
{
    auto start = Clock::now();
    Send(poller, sender, text);
    Client* ready[256];
    while (receivers > 0) {
        double left = timeout - Seconds(start);
        if (left <= 0)
            return -1;
        // The added 1 keeps a remainder under a millisecond from becoming a zero wait that spins:
        // 0.0004 s left waits 1 ms, 5 s left waits 100 ms.
        int count = WaitReady(poller, std::min(100, 1 + (int)(left * 1000)), ready, 256);
        for (int i = 0; i < count; i++) {
            if (!ready[i]->open)
                Die("the server closed a connection");
            // Units are counted, not compared, so leftovers of an earlier text would count too.
            // What the server echoes to the sender is dropped.
            if (ready[i] == &sender)
                sender.in.clear();
            else
                while (TakeUnit(*ready[i], nullptr))
                    receivers--;
        }
    }
    return Seconds(start);
}

std::vector<Client> ConnectAll(int poller, int count, int lastRcvbuf)
{
    std::vector<Client> clients;
    for (int i = 0; i < count; i++)
        clients.push_back(Connect(i == count - 1 ? lastRcvbuf : 0));
    // Watched only once the vector is complete, since growing it would move the clients whose
    // addresses the poller holds.
    for (Client& c : clients)
        Watch(poller, c);
    // Length 5 takes in the literal's NUL, which makes it a whole unit.
    if (RoundTrip(poller, clients.back(), count - 1, std::string("sync", 5), 30) < 0)
        Die("the server did not take every client");
    return clients;
}
