/* The bridge's clock, and the growing pause between attempts to reach a side that has gone. */
#ifndef QUILLMOOT_RETRY_PAUSE_H
#define QUILLMOOT_RETRY_PAUSE_H

#include <cstdint>

/* Milliseconds on the monotonic clock. */
uint64_t NowMs();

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
