/*
 * The painter, the dialog's view on a terminal: told that the dialog changed, it fetches the
 * texts and draws them on a thread of its own at most every PAINT_INTERVAL_MS, the way a window
 * coalesces its repaints, so that nobody waits for drawing, however slow the terminal. It keeps
 * its own copy of the layout, so a painter left behind by a stalled terminal touches nothing
 * that has gone.
 */
#include <stdlib.h>

#include "dialog_view.h"
#include "terminal.h"
#include "threads.h"

enum {
    PAINT_INTERVAL_MS = 16, /* a terminal shows no more than about 60 frames a second */
    PAINTER_STOP_MS = 250,  /* how long a closing dialog waits for the frame being written */
    PAINTER_STACK_SIZE = 256 << 10,
};

static pthread_mutex_t painterLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t conditionsMade = PTHREAD_ONCE_INIT;
static pthread_cond_t painterWake, painterDone; /* made by PainterStart, before any wait or signal */
static pthread_t painterThread;
static DialogTemplate layoutCopy;
static TextCopier copyTexts;
static bool changed, idle, stopping, finished, leftBehind; /* under painterLock */

/* Fetches the texts and draws them; a frame whose texts cannot be had is skipped. */
static void PaintFrame(TextCopies* texts)
{
    if (copyTexts(texts))
        TerminalDraw(&layoutCopy, texts->texts);
}

/* The painter's thread: paints each change, at most one frame an interval, until told to stop. */
static void* Paint(void*)
{
    TextCopies texts = {};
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

/*
 * Takes over the terminal on standard output and starts the painter. False when standard output
 * is not a terminal, the painter cannot be started, or an earlier painter is still stuck on the
 * terminal; the terminal is then left as it was.
 */
static bool PainterStart(const DialogTemplate* layout, char* const* texts, TextCopier copier)
{
    (void)texts; /* each frame fetches its own */
    pthread_once(&conditionsMade, MakeConditions);
    if (leftBehind || !TerminalOpen())
        return false;
    layoutCopy = *layout;
    copyTexts = copier;
    changed = stopping = finished = false;
    bool started = StartThreadWithSignalsBlocked(&painterThread, Paint, NULL, PAINTER_STACK_SIZE, false);
    if (!started)
        TerminalClose();
    return started;
}

/* Tells the painter the texts or the terminal changed: it paints within a frame or so. Never waits. */
static void PainterInvalidate(void)
{
    pthread_mutex_lock(&painterLock);
    changed = true;
    if (idle)
        pthread_cond_signal(&painterWake);
    pthread_mutex_unlock(&painterLock);
}

static void PainterTextChanged(TextSpan, size_t, TextSpan)
{
    PainterInvalidate();
}

/*
 * Stops painting and gives the terminal back. A painter still waiting to write its frame
 * after PAINTER_STOP_MS (a terminal that stopped reading) writes nothing more once the
 * terminal is given back, and is left to end by itself.
 */
static void PainterStop(void)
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

const DialogView PAINTER_VIEW = {PainterStart, PainterTextChanged, PainterInvalidate, PainterStop, true};
