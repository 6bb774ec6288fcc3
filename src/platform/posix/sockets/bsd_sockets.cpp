/* The C library's BSD sockets and poll, behind the names of bsd_sockets.h. */
#include "bsd_sockets.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

int BsdTcpSocket(void)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    /* Windows lets a server bind again while connections of its last run linger in TIME_WAIT:
     * on Linux that takes SO_REUSEADDR (BsdBind keeps the second bind failing). */
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return fd;
}

/*
 * With SO_REUSEADDR, Linux lets two sockets bind the same address until one of them listens,
 * where Windows refuses the second bind at once. So the socket listens as soon as it is bound:
 * only one listener can hold an address, and a bind that loses that race fails, as on Windows.
 * The program's own listen then only sets the backlog; a connection that comes in between is
 * queued a moment earlier, which no caller can tell.
 */
int BsdBind(int fd, uint32_t address, uint16_t port)
{
    struct sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = address;
    where.sin_port = port;
    if (bind(fd, (struct sockaddr*)&where, sizeof where) < 0)
        return -1;
    return listen(fd, SOMAXCONN);
}

int BsdListen(int fd, int backlog)
{
    return listen(fd, backlog);
}

int BsdSetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

/*
 * Accepted connections send each text at once (TCP_NODELAY): with Nagle's algorithm a short
 * text behind a long one waits for the peer's delayed acknowledgement, tens of milliseconds.
 */
int BsdAccept(int fd)
{
    int client = accept4(fd, NULL, NULL, SOCK_CLOEXEC);
    int on = 1;
    if (client >= 0)
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return client;
}

/*
 * Receives and sends go to the system directly, not through the C library's recv and send:
 * those are cancellation points, whose bookkeeping around every call cost as much as the rest
 * of the relay's own work for each receiver, and no thread of the program is ever cancelled.
 * A send is not tried again after a signal: the program sends only on non-blocking sockets,
 * where a send never waits and so is never interrupted (and a failed send only leaves the
 * bytes waiting for a writable socket), and for each receiver that retry cost as much again.
 */
long BsdRecv(int fd, char* buffer, long length)
{
    long got;
    do
        got = syscall(SYS_recvfrom, fd, buffer, length, 0, NULL, NULL);
    while (got < 0 && errno == EINTR);
    return got;
}

long BsdSend(int fd, const char* buffer, long length)
{
    return syscall(SYS_sendto, fd, buffer, length, MSG_NOSIGNAL, NULL, 0);
}

int BsdClose(int fd)
{
    return close(fd);
}

static_assert(BSD_READABLE == POLLIN && BSD_WRITABLE == POLLOUT, "poll's own states");

/*
 * poll refuses to watch more descriptors than RLIMIT_NOFILE lets the process open (EINVAL), and
 * that limit can be lowered below the sockets already open while the server runs. epoll has no
 * such bound, so one instance, made at the first wait while the limit still allows it, stands
 * by to wait in poll's place then. It is used under standbyLock, and only in that state.
 */
static pthread_once_t standbyMade = PTHREAD_ONCE_INIT;
static pthread_mutex_t standbyLock = PTHREAD_MUTEX_INITIALIZER;
static int standbyEpoll = -1;

static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR && EPOLLHUP == POLLHUP,
              "epoll reports poll's states");

static void MakeStandbyEpoll(void)
{
    standbyEpoll = epoll_create1(EPOLL_CLOEXEC);
}

/* Registers each descriptor once, with every state its entries want; false if one cannot be. */
static bool RegisterWithStandby(const struct pollfd* fds, int count)
{
    for (int i = 0; i < count; i++) {
        struct epoll_event wanted = {};
        wanted.data.fd = fds[i].fd;
        for (int j = 0; j < count; j++) /* a socket in both sets has an entry in each */
            if (fds[j].fd == fds[i].fd)
                wanted.events |= (uint32_t)fds[j].events;
        if (epoll_ctl(standbyEpoll, EPOLL_CTL_ADD, fds[i].fd, &wanted) < 0 && errno != EEXIST)
            return false;
    }
    return true;
}

/* Waits as poll would, through the standby epoll instance. Returns poll's result, or -1. */
static int PollThroughStandby(struct pollfd* fds, int count, int timeoutMs)
{
    if (standbyEpoll < 0)
        return -1;
    pthread_mutex_lock(&standbyLock);
    struct epoll_event events[BSD_POLL_MAX];
    int got = -1;
    if (RegisterWithStandby(fds, count)) {
        do
            got = epoll_wait(standbyEpoll, events, BSD_POLL_MAX, timeoutMs);
        while (got < 0 && errno == EINTR);
    }
    int ready = 0;
    for (int i = 0; i < count; i++) {
        fds[i].revents = 0;
        for (int k = 0; k < got; k++)
            if (events[k].data.fd == fds[i].fd)
                fds[i].revents = (short)(events[k].events & (uint32_t)(fds[i].events | POLLERR | POLLHUP));
        ready += fds[i].revents != 0;
        epoll_ctl(standbyEpoll, EPOLL_CTL_DEL, fds[i].fd,
                  NULL); /* one that was never added fails harmlessly */
    }
    pthread_mutex_unlock(&standbyLock);
    return got < 0 ? -1 : ready;
}

int BsdPoll(BsdPollSet* sets, int setCount, int timeoutMs)
{
    struct pollfd fds[BSD_POLL_MAX];
    int count = 0;
    for (int s = 0; s < setCount; s++) {
        if (sets[s].count < 0 || sets[s].count > BSD_POLL_MAX - count)
            return -1;
        for (int i = 0; i < sets[s].count; i++)
            fds[count++] = pollfd{(int)sets[s].fds[i], sets[s].wanted, 0};
    }
    pthread_once(&standbyMade, MakeStandbyEpoll);
    int ready;
    do
        ready = poll(fds, count, timeoutMs);
    while (ready < 0 && errno == EINTR);
    if (ready < 0 && errno == EINVAL)
        ready = PollThroughStandby(fds, count, timeoutMs);
    if (ready < 0)
        return -1;
    const struct pollfd* result = fds;
    for (int s = 0; s < setCount; s++) {
        short states = (short)(sets[s].wanted | POLLERR | POLLHUP | POLLNVAL);
        for (int i = 0; i < sets[s].count; i++)
            sets[s].ready[i] = (result++->revents & states) != 0;
    }
    return ready;
}
