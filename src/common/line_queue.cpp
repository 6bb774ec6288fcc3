/* The sending rule: input bytes become signed lines without NULs, none of white space alone, taken in
 * chunks that end at line ends. */
#include "line_queue.h"

#include <algorithm>
#include <cstring>

/* Whether a byte is white space of the sending rule: a line of nothing else is not a text. */
static bool IsBlank(char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\v' || byte == '\f';
}

/*
 * Appends a run of a line's content (no LF, no NUL). White space at the start of a line is held
 * until the line shows something else; then the line is signed, once, and what was held goes in.
 */
static void PutContent(LineQueue* queue, const std::string& name, const char* run, size_t length)
{
    if (!queue->midLine) {
        size_t blanks = 0;
        while (blanks < length && IsBlank(run[blanks]))
            ++blanks;
        if (blanks == length) {
            queue->leadingBlanks.append(run, length);
            return;
        }
        if (!name.empty()) {
            queue->bytes += name;
            queue->bytes += ": ";
        }
        queue->bytes += queue->leadingBlanks;
        queue->leadingBlanks.clear();
        queue->midLine = true;
    }
    queue->bytes.append(run, length);
}

/* Appends a run of a line's content (no LF) without its NULs, a run between them at a time. */
static void PutWithoutNuls(LineQueue* queue, const std::string& name, const char* run, size_t length)
{
    while (length > 0) {
        const char* nul = static_cast<const char*>(memchr(run, '\0', length));
        size_t part = nul != nullptr ? static_cast<size_t>(nul - run) : length;
        if (part > 0)
            PutContent(queue, name, run, part);
        if (nul == nullptr)
            return;
        run += part + 1;
        length -= part + 1;
    }
}

void EndLine(LineQueue* queue)
{
    queue->pendingCr = false;
    queue->leadingBlanks.clear();
    if (queue->midLine)
        queue->bytes.push_back('\n');
    queue->midLine = false;
}

/* Queues the input a line's run at a time: up to each LF, found with memchr, or the input's end. */
void QueueInput(LineQueue* queue, const std::string& name, const char* data, size_t size)
{
    if (size == 0)
        return;
    if (queue->pendingCr) {
        queue->pendingCr = false;
        if (data[0] != '\n')
            PutContent(queue, name, "\r", 1);
    }
    const char* end = data + size;
    while (data < end) {
        const char* lineEnd = static_cast<const char*>(memchr(data, '\n', static_cast<size_t>(end - data)));
        const char* contentEnd = lineEnd != nullptr ? lineEnd : end;
        if (contentEnd > data && contentEnd[-1] == '\r') {
            --contentEnd; /* before a LF it is dropped; at the input's end, whether one follows decides */
            queue->pendingCr = lineEnd == nullptr;
        }
        PutWithoutNuls(queue, name, data, static_cast<size_t>(contentEnd - data));
        if (lineEnd == nullptr)
            return;
        EndLine(queue);
        data = lineEnd + 1;
    }
}

void QueueText(LineQueue* queue, const std::string& name, const std::string& text)
{
    QueueInput(queue, name, text.data(), text.size());
    EndLine(queue);
}

size_t SignedSize(const std::string& name, const std::string& text)
{
    size_t signature = name.empty() ? 0 : name.size() + 2, total = 0;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        auto first = text.begin() + start, last = text.begin() + end;
        bool isText = std::any_of(first, last, [](char byte) { return byte != '\0' && !IsBlank(byte); });
        size_t content = end - start - std::count(first, last, '\0');
        if (content > 0 && text[end - 1] == '\r')
            --content;
        if (isText)
            total += signature + content + 1;
        start = end + 1;
    }
    return total;
}

size_t QueuedBytes(const LineQueue* queue)
{
    return queue->bytes.size() - queue->head;
}

/* Where to cut bytes that hold no line end within limit: at limit, moved back to the start of a
 * UTF-8 character when limit falls inside one (not further than a character is long). */
static size_t CutPoint(const char* bytes, size_t limit)
{
    size_t cut = limit;
    for (int back = 0; back < 3 && ((unsigned char)bytes[cut] & 0xC0) == 0x80; ++back)
        --cut;
    return ((unsigned char)bytes[cut] & 0xC0) == 0x80 ? limit : cut;
}

std::string TakeChunk(LineQueue* queue)
{
    const char* from = queue->bytes.data() + queue->head;
    size_t waiting = QueuedBytes(queue);
    size_t window = waiting < SEND_CHUNK_LIMIT ? waiting : SEND_CHUNK_LIMIT;
    size_t length = 0;
    for (size_t i = window; i > 0 && length == 0; --i) {
        if (from[i - 1] == '\n')
            length = i;
    }
    if (length == 0 && waiting > SEND_CHUNK_LIMIT)
        length = CutPoint(from, SEND_CHUNK_LIMIT);
    std::string chunk(from, length);
    queue->head += length;
    /* The front is given back once it is most of the buffer, so queuing and taking stay linear. */
    if (queue->head == queue->bytes.size()) {
        queue->bytes.clear();
        queue->head = 0;
    } else if (queue->head > SEND_CHUNK_LIMIT && queue->head > queue->bytes.size() / 2) {
        queue->bytes.erase(0, queue->head);
        queue->head = 0;
    }
    return chunk;
}
