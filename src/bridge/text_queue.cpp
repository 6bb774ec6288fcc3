/* A bounded queue of texts that lets the oldest go when a new one does not fit, under a lock. */
#include "text_queue.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

size_t TextCost(size_t size)
{
    return size + TEXT_OVERHEAD;
}

bool MakeWake(TextQueue* queue)
{
    queue->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return queue->wake >= 0;
}

void ClearWake(TextQueue* queue)
{
    uint64_t count = 0;
    if (queue->wake >= 0 && read(queue->wake, &count, sizeof count) < 0) {
        /* Nothing came since it was last cleared. */
    }
}

/* Takes the oldest text, with the lock held; the queue must not be empty. */
static std::string PopHeld(TextQueue* queue)
{
    std::string text = std::move(queue->texts.front());
    queue->texts.pop_front();
    queue->bytes -= TextCost(text.size());
    return text;
}

/* Adds a text as PushText does, with the lock held. */
static void PushHeld(TextQueue* queue, std::string* text)
{
    while (!queue->texts.empty() && queue->bytes + TextCost(text->size()) > queue->limit) {
        PopHeld(queue);
        ++queue->dropped;
    }
    queue->bytes += TextCost(text->size());
    queue->texts.emplace_back();
    queue->texts.back().swap(*text);
}

/*
 * Wakes the queue's taker. Only texts that come into an empty queue do: the taker looks at the
 * queue after each wake, until it is empty.
 */
static void Wake(const TextQueue* queue)
{
    uint64_t one = 1;
    if (queue->wake >= 0 && write(queue->wake, &one, sizeof one) < 0) {
        /* The count is at its most: the waiter is woken already. */
    }
}

/* Adds count texts from first on, under one lock, and wakes the taker if the queue was empty. */
static void PushUnderLock(TextQueue* queue, std::string* first, size_t count)
{
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> hold(queue->lock);
        wasEmpty = queue->texts.empty();
        for (size_t i = 0; i < count; i++)
            PushHeld(queue, &first[i]);
    }
    if (wasEmpty && count > 0)
        Wake(queue);
}

void PushText(TextQueue* queue, std::string text)
{
    PushUnderLock(queue, &text, 1);
}

void PushTexts(TextQueue* queue, std::vector<std::string>* texts)
{
    PushUnderLock(queue, texts->data(), texts->size());
    texts->clear();
}

bool TakeText(TextQueue* queue, size_t most, std::string* text)
{
    std::lock_guard<std::mutex> hold(queue->lock);
    if (queue->texts.empty() || queue->texts.front().size() > most)
        return false;
    *text = PopHeld(queue);
    return true;
}

bool NextTextSize(const TextQueue* queue, size_t* size)
{
    std::lock_guard<std::mutex> hold(queue->lock);
    if (queue->texts.empty())
        return false;
    *size = queue->texts.front().size();
    return true;
}

size_t QueuedTexts(const TextQueue* queue)
{
    std::lock_guard<std::mutex> hold(queue->lock);
    return queue->texts.size();
}

size_t QueuedCost(const TextQueue* queue)
{
    std::lock_guard<std::mutex> hold(queue->lock);
    return queue->bytes;
}

size_t TakeDroppedCount(TextQueue* queue)
{
    std::lock_guard<std::mutex> hold(queue->lock);
    size_t dropped = queue->dropped;
    queue->dropped = 0;
    return dropped;
}
