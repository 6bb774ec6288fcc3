/*
 * Windows Sockets over POSIX sockets: a SOCKET is the descriptor itself, fd_set is Winsock's
 * counted list, and select is built on poll, so that descriptors above 1023 work.
 */
#include "platform_api.h"

#include <limits.h>
#include <sys/time.h>

#include "bsd_sockets.h"
#include "service_notify.h"

int WSAStartup(WORD versionRequested, WSADATA* data)
{
    memset(data, 0, sizeof *data);
    data->wVersion = versionRequested;
    data->wHighVersion = MAKEWORD(2, 2);
    strcpy(data->szDescription, "Quillmoot POSIX sockets");
    strcpy(data->szSystemStatus, "Running");
    return 0;
}

SOCKET socket(int family, int type, int protocol)
{
    if (family != AF_INET || type != SOCK_STREAM || protocol != 0)
        return INVALID_SOCKET;
    int fd = BsdTcpSocket();
    return fd < 0 ? INVALID_SOCKET : (SOCKET)fd;
}

u_short htons(u_short value)
{
    return (u_short)((value >> 8) | (value << 8));
}

int bind(SOCKET s, const struct sockaddr* address, int length)
{
    const struct sockaddr_in* where = (const struct sockaddr_in*)address;
    if (length < (int)sizeof *where || where->sin_family != AF_INET)
        return SOCKET_ERROR;
    return BsdBind((int)s, where->sin_addr.s_addr, where->sin_port) < 0 ? SOCKET_ERROR : 0;
}

/* Listens; once it does, a service manager that waits for the server is told it serves. */
int listen(SOCKET s, int backlog)
{
    if (BsdListen((int)s, backlog) < 0)
        return SOCKET_ERROR;
    NotifyServiceReady();
    return 0;
}

int ioctlsocket(SOCKET s, long command, u_long* argument)
{
    if (command != FIONBIO || *argument == 0)
        return SOCKET_ERROR; /* the program only ever switches blocking off */
    return BsdSetNonBlocking((int)s) < 0 ? SOCKET_ERROR : 0;
}

SOCKET accept(SOCKET s, struct sockaddr* address, int* length)
{
    int fd = BsdAccept((int)s);
    if (fd < 0)
        return INVALID_SOCKET;
    if (address != NULL && length != NULL && *length >= (int)sizeof(struct sockaddr_in)) {
        memset(address, 0, sizeof(struct sockaddr_in));
        address->sa_family = AF_INET;
        *length = sizeof(struct sockaddr_in);
    }
    return (SOCKET)fd;
}

int recv(SOCKET s, char* buffer, int length, int flags)
{
    if (flags != 0)
        return SOCKET_ERROR;
    long got = BsdRecv((int)s, buffer, length);
    return got < 0 ? SOCKET_ERROR : (int)got;
}

int send(SOCKET s, const char* buffer, int length, int flags)
{
    if (flags != 0)
        return SOCKET_ERROR;
    long taken = BsdSend((int)s, buffer, length);
    return taken < 0 ? SOCKET_ERROR : (int)taken;
}

int closesocket(SOCKET s)
{
    return BsdClose((int)s) < 0 ? SOCKET_ERROR : 0;
}

/* The poll set of a select's set, wanting the given state, with room for its flags in ready. */
static BsdPollSet PollSet(const fd_set* set, short wanted, bool* ready)
{
    return BsdPollSet{set != NULL ? set->fd_array : NULL, set != NULL ? (int)set->fd_count : 0, wanted,
                      ready};
}

/*
 * Waits until a member of readSet is readable or one of writeSet writable, without limit
 * when timeout is NULL. Returns the number of ready members, 0 on time-out, SOCKET_ERROR on
 * failure; exceptSet is never reported ready. Its poll list lives on the stack, sized for two
 * full sets, so that select itself never allocates: only the system's wait may fail for want of
 * memory (poll's, or the standby epoll's that stands in for it). A socket in both sets has an
 * entry for each: poll takes that as it is, and no member is searched for.
 */
int select(int ignored, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const struct timeval* timeout)
{
    (void)ignored;
    bool readable[FD_SETSIZE], writable[FD_SETSIZE];
    BsdPollSet sets[] = {PollSet(readSet, BSD_READABLE, readable), PollSet(writeSet, BSD_WRITABLE, writable)};
    long long timeoutMs = timeout == NULL ? -1 : (long long)timeout->tv_sec * 1000 + timeout->tv_usec / 1000;
    if (timeoutMs > INT_MAX)
        timeoutMs = INT_MAX; /* some 24 days: poll's longest */
    if (BsdPoll(sets, 2, (int)timeoutMs) < 0)
        return SOCKET_ERROR;
    int ready = readSet != NULL ? FdSetKeep(readSet, readable) : 0;
    ready += writeSet != NULL ? FdSetKeep(writeSet, writable) : 0;
    if (exceptSet != NULL)
        exceptSet->fd_count = 0;
    return ready;
}
