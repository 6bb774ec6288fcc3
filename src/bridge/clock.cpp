/* The bridge's clock: the monotonic one, which no change of the wall clock moves. */
#include "clock.h"

#include <time.h>

uint64_t NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}
