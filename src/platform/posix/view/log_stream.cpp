/*
 * The log stream, the dialog's view off any terminal: what each change of a control's text
 * adds, written to standard output through a ring of LOG_STREAM_SIZE bytes, so that nobody who
 * changes a text ever waits for the log's reader. Whoever changes a text fills the ring; a
 * writer thread of its own empties it every LOG_GATHER_MS while appends come, or as soon as
 * LOG_BATCH_SIZE bytes wait, so a busy relay costs it a wake-up per interval or per batch, not
 * one per text (without that thread, each append writes what standard output takes at once).
 */
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "dialog_view.h"
#include "output.h"
#include "threads.h"

enum {
    LOG_STREAM_SIZE = 4 << 20,             /* bytes of log that can wait for a slow reader */
    LOG_RESUME_ROOM = LOG_STREAM_SIZE / 4, /* room a reader frees before dropped appends go in again */
    LOG_FINAL_DRAIN_MS = 500,              /* how long a closing dialog waits for the rest to be written */
    LOG_GATHER_MS = 50,                    /* the writer's interval: the longest a busy log waits */
    LOG_BATCH_SIZE = LOG_STREAM_SIZE / 8,  /* bytes waiting that wake the writer before its interval is out */
    OUTPUT_POLL_MS = 1000,                 /* how long one wait for room or a freed disk lasts */
    WRITER_STACK_SIZE = 256 << 10,
};

static char ring[LOG_STREAM_SIZE];
static pthread_mutex_t streamLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t conditionsMade = PTHREAD_ONCE_INIT;
static pthread_cond_t writerWake, drained; /* made by LogStreamStart or LogStreamFlush, before any use */
/* All under streamLock. */
static size_t ringStart, ringLength;
static unsigned long long droppedBytes; /* dropped since the last notice */
static char lastCopied = '\n';
static bool writerStarted, writerIdle, flushing, outputFailed;

static void WriteWithoutWaiting(void);

/* Standard output has failed for good: what waits and all that comes is discarded. Under streamLock. */
static void GiveUpOutput(void)
{
    outputFailed = true;
    ringLength = 0;
    droppedBytes = 0;
    pthread_cond_broadcast(&drained);
}

/* Copies bytes behind those waiting; the caller has made sure they fit. */
static void CopyIntoRing(const char* bytes, size_t length)
{
    size_t end = (ringStart + ringLength) % LOG_STREAM_SIZE;
    size_t first = length < LOG_STREAM_SIZE - end ? length : LOG_STREAM_SIZE - end;
    memcpy(ring + end, bytes, first);
    memcpy(ring, bytes + first, length - first);
    ringLength += length;
    lastCopied = bytes[length - 1];
}

/*
 * Puts the notice of the bytes dropped, if any, once the reader has made LOG_RESUME_ROOM, so
 * that one gap gets one notice and not one per short append that would fit. Returns whether
 * no notice is owed any more.
 */
static bool PutDropNotice(void)
{
    if (droppedBytes == 0)
        return true;
    if (LOG_STREAM_SIZE - ringLength < LOG_RESUME_ROOM)
        return false;
    char notice[64];
    int length = snprintf(notice, sizeof notice, "%s[quillmoot: %llu bytes of log dropped]\n",
                          lastCopied == '\n' ? "" : "\n", droppedBytes);
    CopyIntoRing(notice, (size_t)length);
    droppedBytes = 0;
    return true;
}

/*
 * Puts bytes behind those waiting, never waiting itself. An append that does not fit whole is
 * dropped, and so is every one after it until the reader has freed LOG_RESUME_ROOM; then the
 * line "[quillmoot: N bytes of log dropped]" goes in (after a line end if the log stood in
 * mid-line), N counting the bytes of every append dropped, and appends go in again. While the
 * disk is full, appends wait in the ring as for a slow reader, and writing is tried again every
 * OUTPUT_POLL_MS. Once standard output has failed for good, every append is discarded.
 */
static void LogStreamAppend(const char* bytes, size_t length)
{
    if (length == 0)
        return;
    pthread_mutex_lock(&streamLock);
    if (!outputFailed) {
        size_t waiting = ringLength;
        if (PutDropNotice() && length <= LOG_STREAM_SIZE - ringLength)
            CopyIntoRing(bytes, length);
        else
            droppedBytes += length;
        if (!writerStarted)
            WriteWithoutWaiting();
        else if (writerIdle || (waiting < LOG_BATCH_SIZE && ringLength >= LOG_BATCH_SIZE)) {
            writerIdle = false;
            pthread_cond_signal(&writerWake);
        }
    }
    pthread_mutex_unlock(&streamLock);
}

/*
 * Writes some of bytes to standard output, waiting for room when it is non-blocking, and
 * trying again every OUTPUT_POLL_MS while the disk is full. Returns how many were written,
 * or 0 when standard output has failed for good (a reader gone, a descriptor closed).
 */
static size_t WriteToStandardOutput(const char* bytes, size_t length)
{
    for (;;) {
        size_t written;
        switch (WriteOnce(STDOUT_FILENO, bytes, length, &written)) {
            case OUTPUT_WRITTEN:
                return written;
            case OUTPUT_NO_ROOM:
                WaitForRoom(STDOUT_FILENO, OUTPUT_POLL_MS); /* non-blocking: the reader makes room */
                break;
            case OUTPUT_DISK_FULL:
                poll(NULL, 0, OUTPUT_POLL_MS); /* appends wait in the ring meanwhile, or are dropped whole */
                break;
            case OUTPUT_FAILED:
                return 0;
        }
    }
}

/* How many of the waiting bytes lie before the ring wraps. Under streamLock. */
static size_t RunBeforeWrap(void)
{
    return ringLength < LOG_STREAM_SIZE - ringStart ? ringLength : LOG_STREAM_SIZE - ringStart;
}

/* Takes written bytes off the front of the ring, and puts the notice of a gap once there is room for it. */
static void Consume(size_t written)
{
    ringLength -= written;
    /* An emptied ring starts again at its front, so that only as much of it as the longest
     * backlog is ever touched and resident, not all LOG_STREAM_SIZE bytes. */
    ringStart = ringLength == 0 ? 0 : (ringStart + written) % LOG_STREAM_SIZE;
    PutDropNotice();
}

/* Writes everything waiting; false once standard output has failed for good. Called under streamLock,
 * which it lets go during each write, so that appends go on while standard output is slow. */
static bool WriteWaiting(void)
{
    while (ringLength > 0) {
        size_t run = RunBeforeWrap();
        const char* from = ring + ringStart; /* appends only ever fill the free part of the ring */
        pthread_mutex_unlock(&streamLock);
        size_t written = WriteToStandardOutput(from, run);
        pthread_mutex_lock(&streamLock);
        if (written == 0)
            return false;
        Consume(written);
    }
    return true;
}

/*
 * Without a writer thread: writes on the caller's thread what standard output takes at once,
 * under streamLock. Each write waits for nothing: it follows a poll that found room and is at
 * most PIPE_BUF bytes, which a pipe with room takes whole. The rest waits for the next append.
 */
static void WriteWithoutWaiting(void)
{
    while (ringLength > 0) {
        struct pollfd output = {STDOUT_FILENO, POLLOUT, 0};
        if (poll(&output, 1, 0) != 1)
            return; /* no room yet: the rest waits */
        size_t run = RunBeforeWrap(), written;
        OutputWrite result =
            WriteOnce(STDOUT_FILENO, ring + ringStart, run < PIPE_BUF ? run : PIPE_BUF, &written);
        if (result != OUTPUT_WRITTEN) {
            if (result == OUTPUT_FAILED)
                GiveUpOutput();
            return; /* no room after all, or a full disk: the rest waits for the next append */
        }
        Consume(written);
    }
}

/*
 * Writes what waits, then stays awake one gather interval before it looks again: appends in
 * that time find it awake and need no signal, so a steady load costs it one timed wake-up per
 * interval, and a heavy one a wake-up per LOG_BATCH_SIZE bytes, with the rest of the ring still
 * free. Only once an interval has brought nothing does it sleep until the next append.
 */
static void* RunWriter(void*)
{
    struct timespec due = {}; /* the next write, LOG_GATHER_MS after the last */
    pthread_mutex_lock(&streamLock);
    for (;;) {
        /* Woken before due only by a flush or a full batch, which cut the interval short. */
        while (!flushing && ringLength < LOG_BATCH_SIZE &&
               pthread_cond_timedwait(&writerWake, &streamLock, &due) == 0) {
        }
        while (ringLength == 0) {
            writerIdle = true;
            pthread_cond_broadcast(&drained);
            pthread_cond_wait(&writerWake, &streamLock);
        }
        writerIdle = false;
        if (!WriteWaiting())
            break;
        due = DeadlineAfterMs(LOG_GATHER_MS);
    }
    GiveUpOutput();
    pthread_mutex_unlock(&streamLock);
    return NULL;
}

static void MakeConditions(void)
{
    InitTimedCondition(&writerWake);
    InitTimedCondition(&drained);
}

/* Says once on standard error, if it has room at once, that the log is written without its own thread. */
static void TellNoWriter(void)
{
    static const char NOTICE[] =
        "quillmoot: no thread for the log's writer; the log is written as it comes\n";
    struct pollfd error = {STDERR_FILENO, POLLOUT, 0};
    if (poll(&error, 1, 0) == 1 && (error.revents & POLLOUT) != 0) {
        ssize_t ignored = write(STDERR_FILENO, NOTICE, sizeof NOTICE - 1);
        (void)ignored;
    }
}

/*
 * Starts the log's writer, once for the process; false when its thread cannot be made. Then
 * it says so once on standard error, and each append writes on its caller's thread what
 * standard output takes without waiting; the rest waits for the next append or the flush.
 */
static bool LogStreamStart(void)
{
    pthread_once(&conditionsMade, MakeConditions);
    static bool tried;
    pthread_mutex_lock(&streamLock);
    if (!writerStarted) {
        pthread_t writer; /* its signals blocked, a broken pipe only fails the write */
        writerStarted = StartThreadWithSignalsBlocked(&writer, RunWriter, NULL, WRITER_STACK_SIZE, true);
        if (!writerStarted && !tried)
            TellNoWriter();
        tried = true;
    }
    bool started = writerStarted;
    pthread_mutex_unlock(&streamLock);
    return started;
}

/* Without a writer thread: writes what waits on this thread, waiting for room until deadline. */
static void WriteUntil(const struct timespec* deadline)
{
    WriteWithoutWaiting();
    while (ringLength > 0 && !outputFailed) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = (deadline->tv_sec - now.tv_sec) * 1000 + (deadline->tv_nsec - now.tv_nsec) / 1000000;
        if (left <= 0)
            return;
        pthread_mutex_unlock(&streamLock);
        struct pollfd output = {STDOUT_FILENO, POLLOUT, 0};
        poll(&output, 1, (int)left);
        pthread_mutex_lock(&streamLock);
        WriteWithoutWaiting();
    }
}

/* Waits until everything put so far is written, standard output has failed, or timeoutMs pass. */
static void LogStreamFlush(int timeoutMs)
{
    pthread_once(&conditionsMade, MakeConditions);
    struct timespec deadline = DeadlineAfterMs(timeoutMs);
    pthread_mutex_lock(&streamLock);
    if (!writerStarted)
        WriteUntil(&deadline);
    flushing = true;
    pthread_cond_signal(&writerWake);
    while (writerStarted && ringLength > 0 && !outputFailed &&
           pthread_cond_timedwait(&drained, &streamLock, &deadline) == 0) {
    }
    flushing = false;
    pthread_mutex_unlock(&streamLock);
}

/* Starts the log with each control's text as the dialog begins; it always starts, with a writer thread or without. */
static bool LogStreamViewStart(const DialogTemplate* layout, char* const* texts, TextCopier)
{
    LogStreamStart();
    for (int i = 0; i < layout->controlCount; i++)
        LogStreamAppend(texts[i], strlen(texts[i]));
    return true;
}

/* Logs what the new text adds: what follows the part of the old one last read back, if it kept that. */
static void LogWhatTheTextAdds(TextSpan before, size_t keptOfBefore, TextSpan after)
{
    size_t kept = keptOfBefore;
    if (kept > after.length || memcmp(before.text, after.text, kept) != 0)
        kept = 0;
    LogStreamAppend(after.text + kept, after.length - kept);
}

/* A log shows changes only: nothing to draw again. */
static void LogStreamRedraw(void)
{
}

static void LogStreamStop(void)
{
    LogStreamFlush(LOG_FINAL_DRAIN_MS);
}

const DialogView LOG_STREAM_VIEW = {LogStreamViewStart, LogWhatTheTextAdds, LogStreamRedraw, LogStreamStop,
                                    false};
