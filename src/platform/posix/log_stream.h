/*
 * The log of a dialog off any terminal: what each change of a control's text adds, written
 * to standard output by a thread of its own through a bounded buffer, so that nobody who
 * changes a text ever waits for the log's reader.
 */
#ifndef QUILLMOOT_LOG_STREAM_H
#define QUILLMOOT_LOG_STREAM_H

#include <stddef.h>

enum {
    LOG_STREAM_SIZE = 4 << 20,  /* bytes of log that can wait for a slow reader */
    LOG_FINAL_DRAIN_MS = 500,   /* how long a closing dialog waits for the rest to be written */
};

/*
 * Starts the log's writer, once for the process; false when its thread cannot be made. Then
 * it says so once on standard error, and each append writes on its caller's thread what
 * standard output takes without waiting; the rest waits for the next append or the flush.
 */
bool LogStreamStart(void);

/*
 * Puts bytes behind those waiting, never waiting itself. An append that does not fit whole is
 * dropped, and so is every one after it until the reader has freed a quarter of the buffer;
 * then the line "[quillmoot: N bytes of log dropped]" goes in (after a line end if the log
 * stood in mid-line), N counting the bytes of every append dropped, and appends go in again.
 * While the disk is full, appends wait in the buffer as for a slow reader, and writing is tried
 * again every second or so. Once standard output has failed for good (a reader gone, a
 * descriptor closed), every append is discarded.
 */
void LogStreamAppend(const char* bytes, size_t length);

/* Waits until everything put so far is written, standard output has failed, or timeoutMs pass. */
void LogStreamFlush(int timeoutMs);

#endif
