/* The texts a bridge holds for one side while that side is away or busy: oldest first, bounded. */
#ifndef QUILLMOOT_TEXT_QUEUE_H
#define QUILLMOOT_TEXT_QUEUE_H

#include <cstddef>
#include <deque>
#include <string>

/* Each side's queue holds at most this many bytes of texts: some minutes of a busy room. */
constexpr size_t TEXT_QUEUE_LIMIT = 16u << 20;

struct TextQueue {
    std::deque<std::string> texts;
    size_t bytes = 0;
    size_t limit = TEXT_QUEUE_LIMIT;
    size_t dropped = 0; /* texts dropped to make room since the count was last taken */
};

/* Adds a text behind the others, first dropping the oldest until it fits the limit. */
void PushText(TextQueue* queue, std::string text);

/* Takes the oldest text; the queue must not be empty. */
std::string PopText(TextQueue* queue);

/* How many texts were dropped since the last call, and starts counting again. */
size_t TakeDroppedCount(TextQueue* queue);

#endif
