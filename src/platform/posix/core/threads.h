/*
 * The layer's own threads: how one is started, and the deadlines their timed waits use. Inline,
 * so that the view, which starts threads of its own, needs only the core's headers.
 */
#ifndef QUILLMOOT_THREADS_H
#define QUILLMOOT_THREADS_H

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <time.h>

/*
 * Starts run(argument) on a new thread with the given stack, detached or joinable, with every
 * signal blocked: signals stay with the dialog's thread, which turns them into window messages.
 * Returns false when the thread cannot be made.
 */
inline bool StartThreadWithSignalsBlocked(pthread_t* thread, void* (*run)(void*), void* argument,
                                          size_t stackSize, bool detached)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackSize);
    pthread_attr_setdetachstate(&attributes, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous); /* the new thread inherits this mask */
    bool started = pthread_create(thread, &attributes, run, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    pthread_attr_destroy(&attributes);
    return started;
}

/*
 * Timed waits count on CLOCK_MONOTONIC, which a wall clock set back or forward (NTP, a resumed
 * machine) does not move: InitTimedCondition makes a condition that waits on it, and
 * DeadlineAfterMs gives the moment ms milliseconds from now on it.
 */
inline void InitTimedCondition(pthread_cond_t* condition)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

inline struct timespec DeadlineAfterMs(long ms)
{
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_nsec += ms % 1000 * 1000000L;
    at.tv_sec += ms / 1000 + at.tv_nsec / 1000000000L;
    at.tv_nsec %= 1000000000L;
    return at;
}

#endif
