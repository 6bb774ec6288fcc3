/* A bounded queue of texts that lets the oldest go when a new one does not fit. */
#include "text_queue.h"

#include <utility>

size_t TextCost(size_t size)
{
    return size + TEXT_OVERHEAD;
}

void PushText(TextQueue* queue, std::string text)
{
    while (!queue->texts.empty() && queue->bytes + TextCost(text.size()) > queue->limit) {
        PopText(queue);
        ++queue->dropped;
    }
    queue->bytes += TextCost(text.size());
    queue->texts.push_back(std::move(text));
}

std::string PopText(TextQueue* queue)
{
    std::string text = std::move(queue->texts.front());
    queue->texts.pop_front();
    queue->bytes -= TextCost(text.size());
    return text;
}

size_t TakeDroppedCount(TextQueue* queue)
{
    size_t dropped = queue->dropped;
    queue->dropped = 0;
    return dropped;
}
