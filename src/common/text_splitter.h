/* The relay's texts as they arrive: each ends at a NUL, and none is longer than the relay reads at once. */
#ifndef QUILLMOOT_TEXT_SPLITTER_H
#define QUILLMOOT_TEXT_SPLITTER_H

#include "wire.h"

#include <cstddef>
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

/* Adds bytes; calls show(text) for each text they complete, in order. */
template <typename Show>
void SplitTexts(TextSplitter* splitter, const char* data, size_t size, Show show)
{
    for (size_t i = 0; i < size; ++i) {
        bool cut = splitter->cutAtLimit;
        splitter->cutAtLimit = false;
        if (data[i] == '\0') {
            if (!cut)
                show(splitter->partial);
            splitter->partial.clear();
            continue;
        }
        splitter->partial.push_back(data[i]);
        if (splitter->partial.size() == MAX_TEXT) {
            show(splitter->partial);
            splitter->partial.clear();
            splitter->cutAtLimit = true;
        }
    }
}

#endif
