/* The terminal opened anew, through /proc or by its name. */
#include "terminal_reopened.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int ReopenTerminal(int fd)
{
    const int flags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int own = open(path, flags);
    char name[256];
    if (own < 0 && ttyname_r(fd, name, sizeof name) == 0)
        own = open(name, flags);
    if (own >= 0 && !isatty(own)) {
        close(own);
        own = -1;
    }
    return own;
}
