/* The bridge's clock. */
#ifndef QUILLMOOT_BRIDGE_CLOCK_H
#define QUILLMOOT_BRIDGE_CLOCK_H

#include <cstdint>

/* Milliseconds on the monotonic clock. */
uint64_t NowMs();

#endif
