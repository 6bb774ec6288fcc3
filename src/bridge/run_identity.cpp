/* A run's identity from the kernel's random bits. */
#include "run_identity.h"
#include "clock.h"

#include <cstdio>
#include <sys/random.h>
#include <unistd.h>

unsigned long long RandomBits()
{
    unsigned long long bits = 0;
    // The shift keeps the process id clear of the clock's low 40 bits, which hold some 34 years of
    // milliseconds.
    if (getrandom(&bits, sizeof bits, 0) != sizeof bits)
        bits = static_cast<unsigned long long>(NowMs()) ^ (static_cast<unsigned long long>(getpid()) << 40);
    return bits;
}

std::string MakeRunId()
{
    // Sixteen zero-padded digits and the terminating NUL.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", RandomBits());
    return hex;
}
