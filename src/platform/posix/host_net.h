/*
 * The C library's sockets, behind names of our own: winsock.cpp cannot see <sys/socket.h>
 * beside Winsock's declarations, so it reaches the system through these. Each returns -1 on
 * failure unless it says otherwise.
 */
#ifndef QUILLMOOT_HOST_NET_H
#define QUILLMOOT_HOST_NET_H

#include <stdint.h>

/* A TCP/IPv4 socket that does not outlive an exec; -1 on failure. */
int HostTcpSocket(void);
/* Binds to the address and port (both in network order) and holds them, listening; fails while
 * another socket holds them, yet not for connections of an earlier run that linger. */
int HostBind(int fd, uint32_t address, uint16_t port);
int HostListen(int fd, int backlog);
int HostSetNonBlocking(int fd);
/* The next pending connection, or -1. */
int HostAccept(int fd);
/* Bytes read, 0 at the end of the stream, -1 on failure. */
long HostRecv(int fd, char* buffer, long length);
/* Bytes taken, -1 on failure; never raises SIGPIPE. */
long HostSend(int fd, const char* buffer, long length);
int HostClose(int fd);

/* The states of a poll entry: the system's POLLIN and POLLOUT, so that entries go to poll as they are. */
enum { HOST_READABLE = 0x001, HOST_WRITABLE = 0x004 };
/* The most entries one poll takes: the two full sets of a select. */
enum { HOST_POLL_MAX = 2 * FD_SETSIZE };
/* One descriptor to wait on. */
struct HostPollEntry {
    int fd;
    short wanted; /* HOST_READABLE | HOST_WRITABLE */
    short ready;  /* filled in: the wanted states that hold; an error or hang-up counts as both */
};
/* Waits until an entry is ready, without limit when timeoutMs < 0; the number ready, or -1 (also
 * for more than HOST_POLL_MAX entries). Allocates nothing. */
int HostPoll(HostPollEntry* entries, int count, int timeoutMs);

#endif
