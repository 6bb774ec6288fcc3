/* CreateThread over POSIX threads. */
#include "platform_api.h"

#include <pthread.h>
#include <signal.h>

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
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackSize != 0 ? stackSize : 1 << 20);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    int failed = pthread_create(&thread, &attr, RunThread, start);
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    pthread_attr_destroy(&attr);
    if (failed) {
        free(start);
        return NULL;
    }
    uintptr_t serial = __atomic_add_fetch(&started, 1, __ATOMIC_RELAXED);
    if (threadId != NULL)
        *threadId = (DWORD)serial;
    return (HANDLE)serial;
}
