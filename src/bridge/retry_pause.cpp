/* Growing pauses: first, twice that, and so on up to the longest. */
#include "retry_pause.h"

#include <time.h>

uint64_t NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

RetryPause MakeRetryPause(uint64_t firstMs, uint64_t longestMs)
{
    return RetryPause{firstMs, longestMs, firstMs};
}

uint64_t TakePause(RetryPause* pause)
{
    uint64_t taken = pause->nextMs;
    pause->nextMs = taken * 2 < pause->longestMs ? taken * 2 : pause->longestMs;
    return taken;
}

void ResetPause(RetryPause* pause)
{
    pause->nextMs = pause->firstMs;
}
