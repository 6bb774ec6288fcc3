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
/* Bytes taken, -1 on failure (also when a signal interrupts a send that waits); never raises SIGPIPE. */
long BsdSend(int fd, const char* buffer, long length);
int BsdClose(int fd);

/* The states a poll set waits for: the system's POLLIN and POLLOUT, so that they go to poll as they are. */
enum {
    BSD_READABLE = 0x001,
    BSD_WRITABLE = 0x004
};
/* The most descriptors one poll takes: the two full sets of a select. */
enum {
    BSD_POLL_MAX = 2 * FD_SETSIZE
};
/* Descriptors to wait on for one state, each given as a Winsock SOCKET, which is the descriptor. */
struct BsdPollSet {
    const uintptr_t* fds;
    int count;
    short wanted; /* BSD_READABLE or BSD_WRITABLE */
    bool*
        ready; /* filled in, one for each descriptor: the state holds; an error or hang-up counts as either */
};
/* Waits until a descriptor of the sets is ready, without limit when timeoutMs < 0; the number
 * ready, or -1 (also for more than BSD_POLL_MAX in all). Allocates nothing. */
int BsdPoll(BsdPollSet* sets, int setCount, int timeoutMs);

#endif
