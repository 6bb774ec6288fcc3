/* The texts a bridge holds for one side while that side is away or busy: oldest first, bounded. */
#ifndef QUILLMOOT_TEXT_QUEUE_H
#define QUILLMOOT_TEXT_QUEUE_H

#include <cstddef>
#include <deque>
#include <string>

/* Each side's queue costs at most this much memory: some minutes of a busy room. */
constexpr size_t TEXT_QUEUE_LIMIT = 16u << 20;
/* What a text costs beyond its bytes, at most: its place in the queue and its allocation's header. */
constexpr size_t TEXT_OVERHEAD = 64;

struct TextQueue {
    std::deque<std::string> texts;
    size_t bytes = 0; /* what the texts cost: their bytes and TEXT_OVERHEAD each */
    size_t limit = TEXT_QUEUE_LIMIT;
    size_t dropped = 0; /* texts dropped to make room since the count was last taken */
};

/* What a text of size bytes costs in a queue. */
size_t TextCost(size_t size);

/* Adds a text behind the others, first dropping the oldest until its cost fits the limit. */
void PushText(TextQueue* queue, std::string text);

/* Takes the oldest text; the queue must not be empty. */
std::string PopText(TextQueue* queue);

/* How many texts were dropped since the last call, and starts counting again. */
size_t TakeDroppedCount(TextQueue* queue);

#endif
