/*
 * The texts a bridge holds for one side while that side is away or busy: oldest first, bounded.
 * The relay's thread and the broker's loop share each queue: every call takes its lock.
 */
#ifndef QUILLMOOT_TEXT_QUEUE_H
#define QUILLMOOT_TEXT_QUEUE_H

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

/* Each side's queue costs at most this much memory: some minutes of a busy room. */
constexpr size_t TEXT_QUEUE_LIMIT = 16u << 20;
/* What a text costs beyond its bytes, at most: its place in the queue and its allocation's header. */
constexpr size_t TEXT_OVERHEAD = 64;

struct TextQueue {
    mutable std::mutex lock; /* held for each call, briefly: never while waiting */
    std::deque<std::string> texts;
    size_t bytes = 0; /* what the texts cost: their bytes and TEXT_OVERHEAD each */
    size_t limit = TEXT_QUEUE_LIMIT;
    size_t dropped = 0; /* texts dropped to make room since the count was last taken */
    int wake = -1;      /* an eventfd made readable when a text comes into the empty queue; -1: none */
};

/* What a text of size bytes costs in a queue. */
size_t TextCost(size_t size);

/*
 * Makes the queue's wake descriptor, for the thread that takes its texts to wait on. Returns false
 * when it cannot.
 */
bool MakeWake(TextQueue* queue);

/* Empties the wake descriptor, before its waiter looks at the queue again. */
void ClearWake(TextQueue* queue);

/* Adds a text behind the others, first dropping the oldest until its cost fits the limit. */
void PushText(TextQueue* queue, std::string text);

/*
 * Adds each of texts in turn as PushText does, under one lock: a read of the relay brings
 * thousands. Empties texts.
 */
void PushTexts(TextQueue* queue, std::vector<std::string>* texts);

/* Takes the oldest text into text when there is one of at most most bytes; false otherwise. */
bool TakeText(TextQueue* queue, size_t most, std::string* text);

/* The size of the oldest text into size; false when the queue is empty. */
bool NextTextSize(const TextQueue* queue, size_t* size);

/* How many texts wait, and what they cost. */
size_t QueuedTexts(const TextQueue* queue);
size_t QueuedCost(const TextQueue* queue);

/* How many texts were dropped since the last call, and starts counting again. */
size_t TakeDroppedCount(TextQueue* queue);

#endif
