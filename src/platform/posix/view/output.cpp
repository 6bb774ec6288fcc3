/* One write to an output, and the bounded wait for its room. */
#include "output.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

// Sorts the outcome of write() and errno into an OutputWrite and keeps no state, so looping over
// the remaining bytes is left to the caller.
OutputWrite WriteOnce(int fd, const char* bytes, size_t length, size_t* written)
{
    *written = 0;
    for (;;) {
        ssize_t count = write(fd, bytes, length);
        if (count > 0) {
            *written = (size_t)count;
            return OUTPUT_WRITTEN;
        }
        // A length of 0 can end here too, as a failure, so callers pass at least one byte.
        if (count == 0)
            return OUTPUT_FAILED;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return OUTPUT_NO_ROOM;
        return errno == ENOSPC || errno == EDQUOT ? OUTPUT_DISK_FULL : OUTPUT_FAILED;
    }
}

void WaitForRoom(int fd, int timeoutMs)
{
    struct pollfd output = {fd, POLLOUT, 0};
    // The result is dropped: room, an error and a timeout look alike, and the next WriteOnce tells
    // them apart.
    poll(&output, 1, timeoutMs);
}
