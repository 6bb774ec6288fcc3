/* CreateThread over POSIX threads, and the start of the layer's own threads. */
#include "platform_api.h"

#include <signal.h>

#include "threads.h"

/* What a thread gets when it asks for no size: Windows' default reserve for a program. */
#define DEFAULT_STACK_SIZE (1 << 20)

bool StartQuietThread(pthread_t* thread, void* (*run)(void*), void* argument, size_t stackSize, bool detached)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackSize);
    pthread_attr_setdetachstate(&attributes, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = pthread_create(thread, &attributes, run, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    pthread_attr_destroy(&attributes);
    return started;
}

void InitTimedCondition(pthread_cond_t* condition)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

struct timespec DeadlineAfterMs(long ms)
{
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_nsec += ms % 1000 * 1000000L;
    at.tv_sec += ms / 1000 + at.tv_nsec / 1000000000L;
    at.tv_nsec %= 1000000000L;
    return at;
}

struct ThreadStart {
    LPTHREAD_START_ROUTINE procedure;
    LPVOID parameter;
};

static void* RunThread(void* argument)
{
    ThreadStart start = *(ThreadStart*)argument;
    free(argument);
    start.procedure(start.parameter);
    return NULL;
}

/*
 * Starts procedure(parameter) at once on a new detached thread with Windows' default stack
 * of 1 MiB. Signals stay with the dialog's thread, which turns them into window messages.
 * Returns a non-null handle that needs no closing, or NULL on failure.
 */
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE procedure,
                    LPVOID parameter, DWORD flags, LPDWORD threadId)
{
    (void)attributes;
    static uintptr_t started;
    ThreadStart* start = (ThreadStart*)malloc(sizeof *start);
    if (start == NULL || flags != 0) {
        free(start);
        return NULL;
    }
    *start = ThreadStart{procedure, parameter};
    pthread_t thread;
    if (!StartQuietThread(&thread, RunThread, start, stackSize != 0 ? stackSize : DEFAULT_STACK_SIZE, true)) {
        free(start);
        return NULL;
    }
    uintptr_t serial = __atomic_add_fetch(&started, 1, __ATOMIC_RELAXED);
    if (threadId != NULL)
        *threadId = (DWORD)serial;
    return (HANDLE)serial;
}
