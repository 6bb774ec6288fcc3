/* --timestamps' stamps, in local time. */
#include "stamps.h"

// Stamps a whole batch with one time, remembering the day in stamps between calls so the date line
// appears once.
std::string Stamped(Stamps* stamps, const std::string& display, std::time_t now)
{
    std::tm local = *std::localtime(&now);
    std::string out;
    // Year and day together: 1 January 2025 gives 125 * 1000 + 0 = 125000.
    long day = local.tm_year * 1000L + local.tm_yday;
    if (day != stamps->day) {
        char date[48];
        std::strftime(date, sizeof date, "[quillmoot-chat: %Y-%m-%d]\n", &local);
        out += date;
        stamps->day = day;
    }
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M ", &local);
    for (size_t from = 0; from < display.size();) {
        // Relies on the closing LF: without it, npos + 1 wraps to 0.
        size_t end = display.find('\n', from) + 1;
        out += stamp;
        out.append(display, from, end - from);
        from = end;
    }
    return out;
}
