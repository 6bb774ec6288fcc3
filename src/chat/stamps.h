/* The stamps of --timestamps: the local time of arrival before each line, and the date once a day,
 * so that a log kept for longer than a day still says when each line came. */
#ifndef QUILLMOOT_CHAT_STAMPS_H
#define QUILLMOOT_CHAT_STAMPS_H

#include <ctime>
#include <string>

struct Stamps {
    long day = -1; /* the local day the last line was stamped on; -1: none yet */
};

/* The display lines (each ending in LF) with "HH:MM " before each, at the local time now; before
 * the first line of a day, a line of its own with that day's date, "[quillmoot-chat: YYYY-MM-DD]". */
std::string Stamped(Stamps* stamps, const std::string& display, std::time_t now);

#endif
