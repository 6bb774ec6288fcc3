/*
 * The painter: told that the dialog changed, it fetches the texts and draws them at most every
 * PAINT_INTERVAL_MS, the way a window coalesces its repaints. Drawing, however slow the
 * terminal, holds up neither the dialog's thread nor the worker; it keeps its own copy of the
 * layout, so a painter left behind by a stalled terminal touches nothing that has gone.
 */
#include "painter.h"

#include <stdlib.h>
#include <string.h>

#include "terminal.h"
#include "threads.h"

enum { PAINT_INTERVAL_MS = 16, PAINTER_STACK_SIZE = 256 << 10 }; /* a terminal shows no more than about 60 frames a second */

static pthread_mutex_t painterLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t conditionsMade = PTHREAD_ONCE_INIT;
static pthread_cond_t painterWake, painterDone; /* made by PainterStart, before any wait or signal */
static pthread_t painterThread;
static DialogTemplate painted;
static PaintTextSource textSource;
static bool changed, idle, stopping, finished, leftBehind; /* under painterLock */

bool KeepPaintText(PaintTexts* texts, int index, const char* text)
{
    size_t size = strlen(text) + 1;
    if (size > texts->capacities[index]) {
        char* grown = (char*)realloc(texts->texts[index], size);
        if (grown == NULL)
            return false;
        texts->texts[index] = grown;
        texts->capacities[index] = size;
    }
    memcpy(texts->texts[index], text, size);
    return true;
}

/* Fetches the texts and draws them; a frame whose texts cannot be had is skipped. */
static void PaintFrame(PaintTexts* texts)
{
    if (textSource(texts))
        TerminalDraw(&painted, texts->texts);
}

static void* Paint(void*)
{
    PaintTexts texts = {};
    struct timespec due = {};
    pthread_mutex_lock(&painterLock);
    while (!stopping) {
        if (!changed) {
            idle = true;
            pthread_cond_wait(&painterWake, &painterLock);
            idle = false;
            continue;
        }
        if (pthread_cond_timedwait(&painterWake, &painterLock, &due) == 0)
            continue; /* stopping, or woken early */
        changed = false;
        pthread_mutex_unlock(&painterLock);
        PaintFrame(&texts);
        due = DeadlineAfterMs(PAINT_INTERVAL_MS);
        pthread_mutex_lock(&painterLock);
    }
    finished = true;
    pthread_cond_signal(&painterDone);
    pthread_mutex_unlock(&painterLock);
    for (int i = 0; i < DIALOG_CONTROLS_MAX; i++)
        free(texts.texts[i]);
    return NULL;
}

static void MakeConditions(void)
{
    InitTimedCondition(&painterWake);
    InitTimedCondition(&painterDone);
}

bool PainterStart(const DialogTemplate* layout, PaintTextSource source)
{
    pthread_once(&conditionsMade, MakeConditions);
    if (leftBehind || !TerminalOpen())
        return false;
    painted = *layout;
    textSource = source;
    changed = stopping = finished = false;
    bool started = StartQuietThread(&painterThread, Paint, NULL, PAINTER_STACK_SIZE, false);
    if (!started)
        TerminalClose();
    return started;
}

void PainterInvalidate(void)
{
    pthread_mutex_lock(&painterLock);
    changed = true;
    if (idle)
        pthread_cond_signal(&painterWake);
    pthread_mutex_unlock(&painterLock);
}

void PainterStop(void)
{
    struct timespec deadline = DeadlineAfterMs(PAINTER_STOP_MS);
    pthread_mutex_lock(&painterLock);
    stopping = true;
    pthread_cond_signal(&painterWake);
    while (!finished && pthread_cond_timedwait(&painterDone, &painterLock, &deadline) == 0) {
    }
    leftBehind = !finished;
    pthread_mutex_unlock(&painterLock);
    if (leftBehind)
        pthread_detach(painterThread);
    else
        pthread_join(painterThread, NULL);
    TerminalClose();
}
