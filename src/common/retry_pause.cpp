/* Growing pauses: first, twice that, and so on up to the longest. */
#include "retry_pause.h"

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
