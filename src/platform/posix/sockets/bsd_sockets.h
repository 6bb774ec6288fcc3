/*
 * The C library's BSD sockets, behind names of our own, for code that sees Winsock's
 * declarations and so cannot see <sys/socket.h> beside them. Each returns -1 on failure unless
 * it says otherwise.
 */
#ifndef QUILLMOOT_BSD_SOCKETS_H
#define QUILLMOOT_BSD_SOCKETS_H

#include <stdint.h>

/* A TCP/IPv4 socket that does not outlive an exec; -1 on failure. */
int BsdTcpSocket(void);
/* Binds to the address and port (both in network order) and holds them, listening; fails while
 * another socket holds them, yet not for connections of an earlier run that linger. */
int BsdBind(int fd, uint32_t address, uint16_t port);
int BsdListen(int fd, int backlog);
int BsdSetNonBlocking(int fd);
/* The next pending connection, or -1. */
int BsdAccept(int fd);
/* Bytes read, 0 at the end of the stream, -1 on failure. */
long BsdRecv(int fd, char* buffer, long length);
/* Bytes taken, -1 on failure; never raises SIGPIPE. */
long BsdSend(int fd, const char* buffer, long length);
int BsdClose(int fd);

/* The states of a poll entry: the system's POLLIN and POLLOUT, so that entries go to poll as they are. */
enum {
    BSD_READABLE = 0x001,
    BSD_WRITABLE = 0x004
};
/* The most entries one poll takes: the two full sets of a select. */
enum {
    BSD_POLL_MAX = 2 * FD_SETSIZE
};
/* One descriptor to wait on. */
struct BsdPollEntry {
    int fd;
    short wanted; /* BSD_READABLE | BSD_WRITABLE */
    short ready;  /* filled in: the wanted states that hold; an error or hang-up counts as both */
};
/* Waits until an entry is ready, without limit when timeoutMs < 0; the number ready, or -1 (also
 * for more than BSD_POLL_MAX entries). Allocates nothing. */
int BsdPoll(BsdPollEntry* entries, int count, int timeoutMs);

#endif
