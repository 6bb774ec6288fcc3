/*
 * The log stream: a ring of LOG_STREAM_SIZE bytes filled by whoever changes a control's text
 * and emptied into standard output by a writer thread. The writer writes at most every
 * LOG_GATHER_MS, so a busy relay costs it a wake-up per interval, not one per text.
 */
#include "log_stream.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "threads.h"

enum { LOG_RESUME_ROOM = LOG_STREAM_SIZE / 4, LOG_GATHER_MS = 10, OUTPUT_POLL_MS = 1000, WRITER_STACK_SIZE = 256 << 10 };

static char ring[LOG_STREAM_SIZE];
static pthread_mutex_t streamLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t conditionsMade = PTHREAD_ONCE_INIT;
static pthread_cond_t writerWake, drained; /* made by LogStreamStart or LogStreamFlush, before any use */
/* All under streamLock. */
static size_t ringStart, ringLength;
static unsigned long long droppedBytes; /* dropped since the last notice */
static char lastPut = '\n';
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
static void Put(const char* bytes, size_t length)
{
    size_t end = (ringStart + ringLength) % LOG_STREAM_SIZE;
    size_t first = length < LOG_STREAM_SIZE - end ? length : LOG_STREAM_SIZE - end;
    memcpy(ring + end, bytes, first);
    memcpy(ring, bytes + first, length - first);
    ringLength += length;
    lastPut = bytes[length - 1];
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
                          lastPut == '\n' ? "" : "\n", droppedBytes);
    Put(notice, (size_t)length);
    droppedBytes = 0;
    return true;
}

void LogStreamAppend(const char* bytes, size_t length)
{
    if (length == 0)
        return;
    pthread_mutex_lock(&streamLock);
    if (!outputFailed) {
        if (PutDropNotice() && length <= LOG_STREAM_SIZE - ringLength)
            Put(bytes, length);
        else
            droppedBytes += length;
        if (!writerStarted)
            WriteWithoutWaiting();
        else if (writerIdle) {
            writerIdle = false;
            pthread_cond_signal(&writerWake);
        }
    }
    pthread_mutex_unlock(&streamLock);
}

/* Whether a write failed because the disk is full for now: then it is tried again, not given up. */
static bool DiskFull(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

/*
 * Writes some of bytes to standard output, waiting for room when it is non-blocking, and
 * trying again every OUTPUT_POLL_MS while the disk is full. Returns how many were written,
 * or 0 when standard output has failed for good (a reader gone, a descriptor closed).
 */
static size_t WriteToOutput(const char* bytes, size_t length)
{
    for (;;) {
        ssize_t written = write(STDOUT_FILENO, bytes, length);
        if (written > 0)
            return (size_t)written;
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && DiskFull(errno)) {
            poll(NULL, 0, OUTPUT_POLL_MS); /* appends wait in the ring meanwhile, or are dropped whole */
            continue;
        }
        if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return 0;
        struct pollfd output = {STDOUT_FILENO, POLLOUT, 0};
        poll(&output, 1, OUTPUT_POLL_MS); /* non-blocking: wait for the reader to make room */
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

/* Writes everything waiting; false once standard output has failed for good. Holds streamLock but while writing. */
static bool WriteWaiting(void)
{
    while (ringLength > 0) {
        size_t run = RunBeforeWrap();
        const char* from = ring + ringStart; /* appends only ever fill the free part of the ring */
        pthread_mutex_unlock(&streamLock);
        size_t written = WriteToOutput(from, run);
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
            return; /* no room; room or an error, and the write does not wait */
        size_t run = RunBeforeWrap();
        ssize_t written = write(STDOUT_FILENO, ring + ringStart, run < PIPE_BUF ? run : PIPE_BUF);
        if (written <= 0) {
            if (written < 0 && errno != EINTR && errno != EAGAIN && !DiskFull(errno))
                GiveUpOutput();
            return;
        }
        Consume((size_t)written);
    }
}

/*
 * Writes what waits, then stays awake one gather interval before it looks again: appends in
 * that time find it awake and need no signal, so a steady load costs it one timed wake-up per
 * interval. Only once an interval has brought nothing does it sleep until the next append.
 */
static void* RunWriter(void*)
{
    struct timespec due = {}; /* the next write, LOG_GATHER_MS after the last */
    pthread_mutex_lock(&streamLock);
    for (;;) {
        /* Woken before due only by a flush, which cuts the interval short. */
        while (!flushing && pthread_cond_timedwait(&writerWake, &streamLock, &due) == 0) {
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
    static const char NOTICE[] = "quillmoot: no thread for the log's writer; the log is written as it comes\n";
    struct pollfd error = {STDERR_FILENO, POLLOUT, 0};
    if (poll(&error, 1, 0) == 1 && (error.revents & POLLOUT) != 0) {
        ssize_t ignored = write(STDERR_FILENO, NOTICE, sizeof NOTICE - 1);
        (void)ignored;
    }
}

bool LogStreamStart(void)
{
    pthread_once(&conditionsMade, MakeConditions);
    static bool tried;
    pthread_mutex_lock(&streamLock);
    if (!writerStarted) {
        pthread_t writer; /* its signals blocked, a broken pipe only fails the write */
        writerStarted = StartQuietThread(&writer, RunWriter, NULL, WRITER_STACK_SIZE, true);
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

void LogStreamFlush(int timeoutMs)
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
