/*
 * Writing to an output descriptor that may be non-blocking and may stall: one write at a time,
 * each told apart by what the writer should do next, and bounded waits for room.
 */
#ifndef QUILLMOOT_OUTPUT_H
#define QUILLMOOT_OUTPUT_H

#include <stddef.h>

/* What one write gave. */
enum OutputWrite {
    OUTPUT_WRITTEN,   /* some bytes went in */
    OUTPUT_NO_ROOM,   /* a non-blocking output is full: wait for room (WaitForRoom) and try again */
    OUTPUT_DISK_FULL, /* the disk is full for now: try again later */
    OUTPUT_FAILED,    /* the output has failed for good: a reader gone, a descriptor closed */
};

/* Writes some of bytes to fd, once (again at once when a signal interrupts it); *written says how many. */
OutputWrite WriteOnce(int fd, const char* bytes, size_t length, size_t* written);

/* Waits until fd has room for a write, or fails, or timeoutMs pass. */
void WaitForRoom(int fd, int timeoutMs);

#endif
