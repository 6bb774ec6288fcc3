/*
 * The sending rule of every program that talks into a relay. The relay takes each read as one text,
 * up to its first NUL, so what goes is lines that each end in a line end and carry no NUL: lines
 * that share a read are then relayed together as one text, which receivers split at its line ends,
 * where a NUL would have ended the text and lost what followed it.
 */
#ifndef QUILLMOOT_LINE_QUEUE_H
#define QUILLMOOT_LINE_QUEUE_H

#include <cstddef>
#include <string>

/*
 * Lines ready together go in chunks of at most this many bytes, each ending at a line end where one
 * lies within it: well under the relay's 1 MiB read, so that a read boundary rarely cuts a line, and
 * large enough that a paste of a thousand lines is one chunk.
 */
constexpr size_t SEND_CHUNK_LIMIT = 32768;

/* Bytes on their way to the relay, already signed and ended, from head on. */
struct LineQueue {
    std::string bytes;
    size_t head = 0;
    bool midLine = false;   /* the last byte queued belongs to a line not yet ended */
    bool pendingCr = false; /* the input's last byte was a CR, dropped if a LF follows */
};

/*
 * Queues input bytes as lines: each line that is not empty is signed "NAME: " (when name is not
 * empty) and ends in LF; a CR before a LF and every NUL are dropped; empty lines send nothing. A
 * line may arrive in pieces: its pieces are queued as they come, signed once.
 */
void QueueInput(LineQueue* queue, const std::string& name, const char* data, size_t size);

/* Ends the line being queued, if there is one: the end of a typed line, a text, or the input. */
void EndLine(LineQueue* queue);

/* A whole text (of one or more lines) queued by the rule above, its last line ended. */
void QueueText(LineQueue* queue, const std::string& name, const std::string& text);

/* How many bytes QueueText would queue for this text and name (into an empty queue), counted without building them. */
size_t SignedSize(const std::string& name, const std::string& text);

/* How many bytes wait to be taken. */
size_t QueuedBytes(const LineQueue* queue);

/*
 * Takes the next chunk to send: every whole line that fits SEND_CHUNK_LIMIT; a line longer than
 * that in pieces of the limit, cut between UTF-8 characters. Returns "" while nothing is ready:
 * an unfinished line shorter than the limit waits for its end.
 */
std::string TakeChunk(LineQueue* queue);

#endif
