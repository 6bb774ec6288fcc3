/* CreateThread over POSIX threads. */
#include "platform_api.h"

#include "threads.h"

/* What a thread gets when it asks for no size: Windows' default reserve for a program. */
#define DEFAULT_STACK_SIZE (1 << 20)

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
    if (!StartThreadWithSignalsBlocked(&thread, RunThread, start,
                                       stackSize != 0 ? stackSize : DEFAULT_STACK_SIZE, true)) {
        free(start);
        return NULL;
    }
    uintptr_t serial = __atomic_add_fetch(&started, 1, __ATOMIC_RELAXED);
    if (threadId != NULL)
        *threadId = (DWORD)serial;
    return (HANDLE)serial;
}
