/* A line finished at the Windows console, read as Windows programs read the console: Ctrl+Z
 * (0x1A) anywhere in it ends the input, after the text before it. */
#ifndef QUILLMOOT_CHAT_TYPED_LINE_H
#define QUILLMOOT_CHAT_TYPED_LINE_H

#include <string>

/* Cuts line (UTF-8, without its line end) at its first Ctrl+Z. Returns true when it held one:
 * what is left of line is then the last that the input gives. */
bool CutAtEndOfInput(std::string* line);

#endif
