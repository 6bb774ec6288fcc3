/* The growing pause between attempts to reach a peer that has gone. */
#ifndef QUILLMOOT_RETRY_PAUSE_H
#define QUILLMOOT_RETRY_PAUSE_H

#include <cstdint>

struct RetryPause {
    uint64_t firstMs;
    uint64_t longestMs;
    uint64_t nextMs;
};

RetryPause MakeRetryPause(uint64_t firstMs, uint64_t longestMs);

/* The pause before the next attempt: the first, then twice the last, up to the longest. */
uint64_t TakePause(RetryPause* pause);

/* After a success the next failure starts again from the first pause. */
void ResetPause(RetryPause* pause);

#endif
