/* The relay's rules applied to what the broker delivers: a NUL ends a text, 1 MiB is the most. */
#include "broker_text.h"
#include "text_splitter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::string TextFromPayload(const char* payload, size_t size, bool* cut)
{
    const void* nul = size > 0 ? std::memchr(payload, '\0', size) : nullptr;
    // Bytes after the NUL do not count towards the limit, and a text of exactly MAX_TEXT bytes is
    // not cut.
    size_t length = nul != nullptr ? static_cast<const char*>(nul) - payload : size;
    *cut = length > MAX_TEXT;
    return std::string(payload, *cut ? MAX_TEXT : length);
}

unsigned long long ParseTextNumber(const char* value)
{
    // Keeps out the blanks, signs and leading zeros strtoull accepts: "-1" would wrap to the
    // largest number.
    if (value == nullptr || *value < '1' || *value > '9')
        return 0;
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it.
    errno = 0;
    unsigned long long number = std::strtoull(value, &end, 10);
    return errno == 0 && *end == '\0' ? number : 0;
}

bool ParseRunId(const char* value, unsigned long long* run)
{
    // Sixteen hex digits fit 64 bits, so overflow needs no check.
    if (value == nullptr || std::strlen(value) != 16 || std::strspn(value, "0123456789abcdef") != 16)
        return false;
    *run = std::strtoull(value, nullptr, 16);
    return true;
}
