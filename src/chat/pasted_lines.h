/* A bracketed paste taken as a block: after the terminal's ESC [ 2 0 0 ~ comes the pasted text, up
 * to ESC [ 2 0 1 ~, which is split into lines here at once rather than key by key. */
#ifndef QUILLMOOT_CHAT_PASTED_LINES_H
#define QUILLMOOT_CHAT_PASTED_LINES_H

#include <cstddef>
#include <string>

/* A paste under way. */
struct Paste {
    std::string line;     /* the line being pasted, not yet ended */
    bool afterCr = false; /* the last byte taken was a CR: a LF right after it ends no second line */
    bool ended = false;   /* the closing ESC [ 2 0 1 ~ has come */
};

/*
 * Takes pasted bytes up to the paste's end: each line that a CR, a LF or CR LF ends is appended to
 * *lines with a LF, and what follows the last line end stays in paste->line. Returns how many bytes
 * it took: fewer than size when the paste has ended (the rest is typed), or when data ends in what
 * may be the start of the closing sequence, which is to be given again with what follows it.
 */
size_t TakePasted(Paste* paste, const char* data, size_t size, std::string* lines);

#endif
