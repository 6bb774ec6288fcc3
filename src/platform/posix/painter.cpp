/*
 * The painter: the dialog's thread hands it copies of the texts to show, and it draws the
 * latest of them at most every PAINT_INTERVAL_MS, the way a window coalesces its repaints.
 * Drawing, however slow the terminal, holds up neither the dialog's thread nor the worker.
 */
#include "painter.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "terminal.h"

enum { PAINT_INTERVAL_MS = 16 }; /* a terminal shows no more than about 60 frames a second */

static pthread_mutex_t painterLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t painterWake = PTHREAD_COND_INITIALIZER;
static pthread_t painterThread;
static const DialogTemplate* painted;
static char* waiting[DIALOG_CONTROLS_MAX]; /* under painterLock: the next texts to show, or NULL */
static bool hasWaiting, stopping;          /* under painterLock */

static void FreeTexts(char** texts)
{
    for (int i = 0; i < DIALOG_CONTROLS_MAX; i++) {
        free(texts[i]);
        texts[i] = NULL;
    }
}

static struct timespec After(struct timespec start, long ms)
{
    start.tv_nsec += ms * 1000000L;
    start.tv_sec += start.tv_nsec / 1000000000L;
    start.tv_nsec %= 1000000000L;
    return start;
}

static void* Paint(void*)
{
    char* shown[DIALOG_CONTROLS_MAX] = {};
    struct timespec due = {};
    pthread_mutex_lock(&painterLock);
    while (!stopping) {
        if (!hasWaiting) {
            pthread_cond_wait(&painterWake, &painterLock);
            continue;
        }
        if (pthread_cond_timedwait(&painterWake, &painterLock, &due) == 0 && !stopping)
            continue; /* more may come before the frame is due */
        FreeTexts(shown);
        memcpy(shown, waiting, sizeof shown);
        memset(waiting, 0, sizeof waiting);
        hasWaiting = false;
        pthread_mutex_unlock(&painterLock);
        TerminalDraw(painted, shown);
        clock_gettime(CLOCK_REALTIME, &due);
        due = After(due, PAINT_INTERVAL_MS);
        pthread_mutex_lock(&painterLock);
    }
    pthread_mutex_unlock(&painterLock);
    FreeTexts(shown);
    return NULL;
}

bool PainterStart(const DialogTemplate* layout)
{
    if (!TerminalOpen())
        return false;
    painted = layout;
    stopping = false;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous); /* signals are the dialog thread's */
    pthread_create(&painterThread, NULL, Paint, NULL);
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    return true;
}

void PainterShow(char* const* texts)
{
    pthread_mutex_lock(&painterLock);
    FreeTexts(waiting);
    for (int i = 0; i < painted->controlCount; i++)
        waiting[i] = strdup(texts[i]);
    hasWaiting = true;
    pthread_cond_signal(&painterWake);
    pthread_mutex_unlock(&painterLock);
}

void PainterStop(void)
{
    pthread_mutex_lock(&painterLock);
    stopping = true;
    pthread_cond_signal(&painterWake);
    pthread_mutex_unlock(&painterLock);
    pthread_join(painterThread, NULL);
    FreeTexts(waiting);
    hasWaiting = false;
    TerminalClose();
}
