/* The layer's own threads: how one is started, and the deadlines their timed waits use. */
#ifndef QUILLMOOT_THREADS_H
#define QUILLMOOT_THREADS_H

#include <pthread.h>
#include <stddef.h>
#include <time.h>

/*
 * Starts run(argument) on a new thread with the given stack, detached or joinable, with every
 * signal blocked: signals stay with the dialog's thread, which turns them into window messages.
 * Returns false when the thread cannot be made.
 */
bool StartQuietThread(pthread_t* thread, void* (*run)(void*), void* argument, size_t stackSize, bool detached);

/*
 * Timed waits count on CLOCK_MONOTONIC, which a wall clock set back or forward (NTP, a resumed
 * machine) does not move: InitTimedCondition makes a condition that waits on it, and
 * DeadlineAfterMs gives the moment ms milliseconds from now on it.
 */
void InitTimedCondition(pthread_cond_t* condition);
struct timespec DeadlineAfterMs(long ms);

#endif
