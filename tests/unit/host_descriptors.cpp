// What the socket tests ask of the system itself: descriptors moved, a connection's TCP_NODELAY
// and its send buffer.
#include "host_descriptors.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

int HostMoveDescriptor(int fd, int at)
{
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur <= (rlim_t)at && limit.rlim_max > (rlim_t)at) {
        limit.rlim_cur = at + 1;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (dup2(fd, at) != at)
        return -1;
    close(fd);
    return at;
}

int HostNoDelay(int fd)
{
    int on = 0;
    socklen_t length = sizeof on;
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 ? on != 0 : -1;
}

int HostSendBuffer(int fd, int bytes)
{
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}
