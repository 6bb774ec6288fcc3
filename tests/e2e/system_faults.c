/* Preloaded into the native server: the system does what it rarely does, when the test asks.
 *   QM_CLOCK_AHEAD=s      the wall clock (CLOCK_REALTIME) reads s seconds ahead of the system's,
 *                         as if it had been set back s seconds after every moment read from it
 *   QM_SIGNAL_AT_PIPE=n   signal n comes as the process makes its first pipe, early in start-up */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static long Setting(const char* name)
{
    const char* value = getenv(name);
    return value ? strtol(value, NULL, 10) : 0;
}

int clock_gettime(clockid_t clock, struct timespec* time)
{
    static int (*real)(clockid_t, struct timespec*);
    if (real == NULL)
        real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    int result = real(clock, time);
    if (result == 0 && clock == CLOCK_REALTIME)
        time->tv_sec += Setting("QM_CLOCK_AHEAD");
    return result;
}

int pipe2(int fds[2], int flags)
{
    static int (*real)(int*, int);
    static int made;
    if (real == NULL)
        real = (int (*)(int*, int))dlsym(RTLD_NEXT, "pipe2");
    if (__atomic_fetch_add(&made, 1, __ATOMIC_RELAXED) == 0 && Setting("QM_SIGNAL_AT_PIPE") > 0)
        kill(getpid(), (int)Setting("QM_SIGNAL_AT_PIPE"));
    return real(fds, flags);
}
