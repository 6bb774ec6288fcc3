/* The names seen in the chat, latest first, at most NAMES_KEPT of them. */
#include "seen_names.h"

#include <algorithm>

static std::vector<std::string> names; /* the latest seen first */

/* The name that leads the line from..end, or "" when it has none. Only the line's first
 * NAME_LONGEST + 2 bytes are looked at, so a long line costs no more than a short one. */
static std::string LeadingName(const std::string& display, size_t from, size_t end)
{
    size_t limit = std::min(end, from + NAME_LONGEST + 2);
    std::string lead = display.substr(from, limit - from);
    size_t colon = lead.find(": ");
    if (colon == std::string::npos || colon == 0)
        return "";
    lead.resize(colon);
    return lead.find_first_of(" \t") == std::string::npos ? lead : "";
}

static void Note(const std::string& name)
{
    auto seen = std::find(names.begin(), names.end(), name);
    if (seen != names.end())
        names.erase(seen);
    else if (names.size() == NAMES_KEPT)
        names.pop_back();
    names.insert(names.begin(), name);
}

void NoteNames(const std::string& display)
{
    for (size_t from = 0; from < display.size();) {
        size_t end = display.find('\n', from);
        if (end == std::string::npos)
            end = display.size();
        std::string name = LeadingName(display, from, end);
        if (!name.empty())
            Note(name);
        from = end + 1;
    }
}

std::vector<std::string> NamesStartingWith(const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& name : names) {
        if (name.compare(0, prefix.size(), prefix) == 0)
            found.push_back(name);
    }
    return found;
}
