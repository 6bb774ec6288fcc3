/* The relay's texts as they arrive: each ends at a NUL, and none is longer than the relay reads at once. */
#ifndef QUILLMOOT_TEXT_SPLITTER_H
#define QUILLMOOT_TEXT_SPLITTER_H

#include "wire.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

/*
 * Collects received bytes into texts at each NUL. A text that grows to MAX_TEXT without one is let
 * go as it stands, so the memory held stays bounded whatever the peer sends; the relay ends such a
 * text with a NUL of its own, which then ends nothing.
 */
struct TextSplitter {
    std::string partial;
    bool cutAtLimit = false;
};

/*
 * Adds bytes; calls show(text) for each text they complete, in order. A run of bytes up to the
 * next NUL, found with memchr, goes into the text at once. show may move the text away: the
 * splitter clears it after each call.
 */
template <typename Show>
void SplitTexts(TextSplitter* splitter, const char* data, size_t size, Show show)
{
    const char* end = data + size;
    while (data < end) {
        bool cut = splitter->cutAtLimit;
        splitter->cutAtLimit = false;
        if (*data == '\0') {
            if (!cut)
                show(splitter->partial);
            splitter->partial.clear();
            ++data;
            continue;
        }
        const char* nul = static_cast<const char*>(std::memchr(data, '\0', static_cast<size_t>(end - data)));
        size_t run = static_cast<size_t>((nul != nullptr ? nul : end) - data);
        size_t taken = std::min(run, MAX_TEXT - splitter->partial.size());
        splitter->partial.append(data, taken);
        data += taken;
        if (splitter->partial.size() == MAX_TEXT) {
            show(splitter->partial);
            splitter->partial.clear();
            splitter->cutAtLimit = true;
        }
    }
}

#endif
