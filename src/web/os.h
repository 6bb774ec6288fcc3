/* What the gateway asks of the system where POSIX and Windows differ. */
#ifndef QUILLMOOT_OS_H
#define QUILLMOOT_OS_H

#include <cstddef>

/*
 * Raises the process's soft limit on open descriptors to its hard limit, where the system has
 * one. Returns how many descriptors it may hold, SIZE_MAX when there is no limit.
 */
size_t RaiseDescriptorLimit();

/*
 * Writes what standard error takes at once, without waiting for more room where the system can
 * tell. Returns how many bytes went.
 */
size_t WriteStandardErrorNow(const char* data, size_t size);

#endif
