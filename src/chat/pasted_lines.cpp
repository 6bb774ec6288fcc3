/* The lines of a bracketed paste, split in one pass over each block the terminal gives. */
#include "pasted_lines.h"

#include <cstring>

static const char PASTE_END[] = "\033[201~";
constexpr size_t PASTE_END_LENGTH = sizeof PASTE_END - 1;

/* Whether the bytes at data may begin the closing sequence, and whether they hold all of it. */
static bool StartsEnd(const char* data, size_t size, bool* whole)
{
    size_t compared = size < PASTE_END_LENGTH ? size : PASTE_END_LENGTH;
    *whole = compared == PASTE_END_LENGTH;
    return std::memcmp(data, PASTE_END, compared) == 0;
}

/* Takes one line end, CR or LF; a LF right after a CR ends nothing more. */
static void TakeLineEnd(Paste* paste, char end, std::string* lines)
{
    bool secondHalf = end == '\n' && paste->afterCr;
    paste->afterCr = end == '\r';
    if (secondHalf)
        return;
    *lines += paste->line;
    *lines += '\n';
    paste->line.clear();
}

size_t TakePasted(Paste* paste, const char* data, size_t size, std::string* lines)
{
    size_t taken = 0;
    while (taken < size) {
        const char* at = data + taken;
        bool whole = false;
        if (*at == '\033' && StartsEnd(at, size - taken, &whole)) {
            if (!whole)
                return taken;
            paste->ended = true;
            return taken + PASTE_END_LENGTH;
        }
        if (*at == '\r' || *at == '\n') {
            TakeLineEnd(paste, *at, lines);
            ++taken;
            continue;
        }
        /* A run of the line's text, up to the next byte that may end the line or the paste. */
        size_t run = 1;
        while (taken + run < size && std::strchr("\r\n\033", data[taken + run]) == nullptr)
            ++run;
        paste->line.append(at, run);
        paste->afterCr = false;
        taken += run;
    }
    return taken;
}
