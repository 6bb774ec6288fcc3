/* What the gateway asks of the system where POSIX and Windows differ: the descriptor limit, and a write that does not wait. */
#include "os.h"

#include <cstdint>
#include <cstdio>

#ifdef _WIN32

/* Windows sets no limit on a process's sockets. */
size_t RaiseDescriptorLimit()
{
    return SIZE_MAX;
}

/* A console or pipe cannot be asked for room here: the write may wait, as Windows writes do. */
size_t WriteStandardErrorNow(const char* data, size_t size)
{
    size_t written = std::fwrite(data, 1, size, stderr);
    std::fflush(stderr);
    return written;
}

#else

#include <climits>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

size_t RaiseDescriptorLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = {limit.rlim_max, limit.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > SIZE_MAX ? SIZE_MAX : (size_t)limit.rlim_cur;
}

/* Writes only after a poll that found room, at most PIPE_BUF bytes, which a pipe with room takes whole. */
size_t WriteStandardErrorNow(const char* data, size_t size)
{
    struct pollfd error = {STDERR_FILENO, POLLOUT, 0};
    if (poll(&error, 1, 0) != 1 || (error.revents & POLLOUT) == 0)
        return 0;
    ssize_t written = write(STDERR_FILENO, data, size < PIPE_BUF ? size : PIPE_BUF);
    return written > 0 ? (size_t)written : 0;
}

#endif
