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
    /* The white space a line not yet queued has begun with: it goes in behind the signature once
     * the line shows something else, and is dropped if the line ends first. */
    std::string leadingBlanks;
};

/*
 * Queues input bytes as lines: a CR before a LF and every NUL are dropped; then each line that
 * holds more than white space (space, tab, CR, VT, FF) is signed "NAME: " (when name is not
 * empty) and ends in LF, and every other line, an empty one too, sends nothing. A line may
 * arrive in pieces: its pieces are queued as they come, signed once; white space at its start
 * waits, outside the queued bytes, until the line shows whether it is a text.
 */
void QueueInput(LineQueue* queue, const std::string& name, const char* data, size_t size);

/* Ends the line being queued, if there is one: the end of a typed line, a text, or the input. */
void EndLine(LineQueue* queue);

/* A whole text (of one or more lines) queued by the rule above, its last line ended. */
void QueueText(LineQueue* queue, const std::string& name, const std::string& text);

/* How many bytes QueueText would queue for this text and name (into an empty queue), counted without building them. */
size_t SignedSize(const std::string& name, const std::string& text);

/* How many bytes wait to be taken (white space held at the start of a line is not yet among them). */
size_t QueuedBytes(const LineQueue* queue);

/*
 * Takes the next chunk to send: every whole line that fits SEND_CHUNK_LIMIT; a line longer than
 * that in pieces of the limit, cut between UTF-8 characters. Returns "" while nothing is ready:
 * an unfinished line shorter than the limit waits for its end.
 */
std::string TakeChunk(LineQueue* queue);

#endif
