/* The sending rule: input bytes become signed lines without NULs, taken in chunks that end at line ends. */
#include "line_queue.h"

#include <algorithm>

/* Appends one byte of a line's content, signing the line when it is the first. */
static void PutContent(LineQueue* queue, const std::string& name, char byte)
{
    if (!queue->midLine && !name.empty()) {
        queue->bytes += name;
        queue->bytes += ": ";
    }
    queue->midLine = true;
    queue->bytes.push_back(byte);
}

void EndLine(LineQueue* queue)
{
    queue->pendingCr = false;
    if (queue->midLine)
        queue->bytes.push_back('\n');
    queue->midLine = false;
}

void QueueInput(LineQueue* queue, const std::string& name, const char* data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        char byte = data[i];
        if (queue->pendingCr && byte != '\n')
            PutContent(queue, name, '\r');
        queue->pendingCr = byte == '\r';
        if (byte == '\n')
            EndLine(queue);
        else if (byte != '\r' && byte != '\0')
            PutContent(queue, name, byte);
    }
}

void QueueText(LineQueue* queue, const std::string& name, const std::string& text)
{
    QueueInput(queue, name, text.data(), text.size());
    EndLine(queue);
}

/*
 * A line of the text (the bytes between line ends) sends its bytes but its NULs, and its CR too
 * unless that ends it; when that leaves any, signed and ended. A CR ends a line before a LF or at
 * the end of the text.
 */
size_t SignedSize(const std::string& name, const std::string& text)
{
    size_t signature = name.empty() ? 0 : name.size() + 2, total = 0;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        size_t content = end - start - std::count(text.begin() + start, text.begin() + end, '\0');
        if (content > 0 && text[end - 1] == '\r')
            --content;
        if (content > 0)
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
