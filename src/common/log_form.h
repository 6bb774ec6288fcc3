/* How bytes from outside (headers, names, topics) are written into a program's log. */
#ifndef QUILLMOOT_LOG_FORM_H
#define QUILLMOOT_LOG_FORM_H

#include <string>

/*
 * The form of outside bytes for a log line: printable ASCII stays, a backslash is doubled and every
 * other byte is written \xNN, so nothing can end the line, move a terminal's cursor, reorder what a
 * reader sees or pass for a log line of its own.
 */
std::string LogForm(const std::string& bytes);

#endif
