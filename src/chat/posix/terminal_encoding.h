/* The terminal's encoding, the locale's character set, into which display text (UTF-8) is put. */
#ifndef QUILLMOOT_CHAT_TERMINAL_ENCODING_H
#define QUILLMOOT_CHAT_TERMINAL_ENCODING_H

#include <string>

/* The UTF-8 text in the terminal's encoding; what it cannot show becomes '?'. */
std::string InTerminalEncoding(const std::string& utf8);

#endif
