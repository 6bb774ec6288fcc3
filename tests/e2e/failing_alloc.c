/* Preloaded into the native server: allocations of exactly QM_FAIL_SIZE bytes fail, as when
 * memory is short, so that the program's answer to a failed allocation can be seen. */
#include <stdlib.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);

static size_t FailingSize(void)
{
    const char* size = getenv("QM_FAIL_SIZE");
    return size ? strtoul(size, NULL, 10) : 0;
}

void* malloc(size_t size)
{
    return size == FailingSize() ? NULL : __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    return count * size == FailingSize() ? NULL : __libc_calloc(count, size);
}

void* realloc(void* block, size_t size)
{
    return size == FailingSize() ? NULL : __libc_realloc(block, size);
}
