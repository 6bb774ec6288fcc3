/* The names seen in the chat, the "NAME: " leads of received lines, which Tab completes. They come
 * from outside, so only the latest NAMES_KEPT are kept, each of at most NAME_LONGEST bytes. */
#ifndef QUILLMOOT_CHAT_SEEN_NAMES_H
#define QUILLMOOT_CHAT_SEEN_NAMES_H

#include <cstddef>
#include <string>
#include <vector>

constexpr size_t NAMES_KEPT = 100;
constexpr size_t NAME_LONGEST = 64;

/* Notes the name that leads each display line (UTF-8, each ending in LF) that has one: the text
 * before its first ": ", without white space. A name seen again becomes the latest. */
void NoteNames(const std::string& display);

/* The kept names that begin with prefix, the latest seen first. */
std::vector<std::string> NamesStartingWith(const std::string& prefix);

#endif
