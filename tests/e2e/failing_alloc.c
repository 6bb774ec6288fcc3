/* Preloaded into a native program (the server, quillmoot-web): allocations (malloc, calloc,
 * realloc) of exactly QM_FAIL_SIZE bytes fail, as when memory is short, so that the program's
 * answer to a failed allocation can be seen. With QM_FAIL_FROM, every allocation of at least that
 * many bytes fails; with QM_FAIL_THREAD=n, the nth thread the process starts cannot be made, and
 * with QM_FAIL_THREADS_FROM=n neither can any after it (as at a service's TasksMax). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);

static size_t Setting(const char* name)
{
    const char* value = getenv(name);
    return value ? strtoul(value, NULL, 10) : 0;
}

static int Fails(size_t size)
{
    size_t from = Setting("QM_FAIL_FROM");
    return size == Setting("QM_FAIL_SIZE") || (from > 0 && size >= from);
}

void* malloc(size_t size)
{
    return Fails(size) ? NULL : __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    return Fails(count * size) ? NULL : __libc_calloc(count, size);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument)
{
    static int (*create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static int started;
    if (create == NULL)
        create = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT,
                                                                                            "pthread_create");
    size_t number = (size_t)__atomic_add_fetch(&started, 1, __ATOMIC_RELAXED),
           from = Setting("QM_FAIL_THREADS_FROM");
    if (number == Setting("QM_FAIL_THREAD") || (from > 0 && number >= from))
        return EAGAIN;
    return create(thread, attributes, start, argument);
}

void* realloc(void* block, size_t size)
{
    return Fails(size) ? NULL : __libc_realloc(block, size);
}
