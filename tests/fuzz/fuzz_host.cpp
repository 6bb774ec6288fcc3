// The system's sockets and poll for the fuzzer; kept apart from the program's Winsock names.
#include "fuzz_host.h"
#include "loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

int FuzzConnect(bool smallReceiveBuffer)
{
    int fd = ConnectLoopback(7777, smallReceiveBuffer ? 4096 : 0);
    // FuzzPump and FuzzSendOnce count on this: on a blocking socket, the read loop would hang once
    // the data ran out.
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

void FuzzClose(int fd, bool reset)
{
    if (reset) {
        // Lingering for zero seconds makes close drop unsent data and send a reset instead of an
        // orderly end.
        linger abort = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close(fd);
}

// Sends first, then reads until the socket is dry. A failed send only ends the sending, so bytes
// that arrived before a close are still collected in *in.
bool FuzzPump(int fd, std::string* out, std::string* in)
{
    while (!out->empty()) {
        ssize_t sent = send(fd, out->data(), out->size(), MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        // The system may take only part; the rest stays in *out for the next call.
        out->erase(0, sent);
    }
    char buffer[65536];
    for (;;) {
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got > 0)
            in->append(buffer, got);
        else
            return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

bool FuzzAnyReady(const std::vector<int>& readable, const std::vector<int>& writable, int ms)
{
    std::vector<pollfd> fds;
    for (int fd : readable)
        fds.push_back({fd, POLLIN, 0});
    for (int fd : writable)
        fds.push_back({fd, POLLOUT, 0});
    // A timeout (0) and a failed poll (-1) both count as nothing ready; an error or hang-up on a
    // descriptor counts as ready.
    return poll(fds.data(), fds.size(), ms) > 0;
}

int FuzzLocalPort(int fd)
{
    sockaddr_in addr = {};
    socklen_t length = sizeof addr;
    return getsockname(fd, (sockaddr*)&addr, &length) == 0 ? ntohs(addr.sin_port) : -1;
}

int FuzzPeerPort(int fd)
{
    sockaddr_in addr = {};
    socklen_t length = sizeof addr;
    // Fails with -2 where FuzzLocalPort fails with -1, so two failed lookups never match as one
    // port.
    return getpeername(fd, (sockaddr*)&addr, &length) == 0 ? ntohs(addr.sin_port) : -2;
}

int FuzzUnacknowledged(int fd)
{
    int bytes = 0;
    return ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

void FuzzSetSendBuffer(int fd, int bytes)
{
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

long FuzzSendOnce(int fd, const std::string& bytes)
{
    ssize_t taken = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A failure counts as 0 bytes, so the caller can cut its text to the result.
    return taken > 0 ? taken : 0;
}
