/* Name completion with readline: the words are the names seen in the chat (seen_names.h), in the
 * terminal's encoding; readline's own completion of file names is never reached. */
#include "name_completion.h"
#include "../seen_names.h"
#include "terminal_encoding.h"

#include <cstdio>
#include <cstring>
#include <readline/readline.h>

static const char WORD_BREAKS[] = " \t"; /* names hold no white space: words end only there */

/* The names seen that begin with prefix, in the terminal's encoding. */
static std::vector<std::string> NamesFor(const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& name : NamesStartingWith("")) {
        std::string shown = InTerminalEncoding(name);
        if (shown.compare(0, prefix.size(), prefix) == 0)
            found.push_back(shown);
    }
    return found;
}

/* The word that ends at the cursor. */
static std::string WordBeforePoint()
{
    int start = rl_point;
    while (start > 0 && std::strchr(WORD_BREAKS, rl_line_buffer[start - 1]) == nullptr)
        --start;
    return std::string(rl_line_buffer + start, static_cast<size_t>(rl_point - start));
}

/* readline's generator of matches: each name for text in turn, then nullptr. */
static char* NextName(const char* text, int state)
{
    static std::vector<std::string> matches;
    static size_t next = 0;
    if (state == 0) {
        matches = NamesFor(text);
        next = 0;
    }
    return next < matches.size() ? strdup(matches[next++].c_str()) : nullptr;
}

/* readline's completer, for Tab, M-? and M-*: names only, never its file names. */
static char** CompleteNames(const char* text, int, int)
{
    rl_attempted_completion_over = 1;
    return rl_completion_matches(text, NextName);
}

/* A completer that finds nothing, for anything that would ask readline's default. */
static char* NoMatch(const char*, int)
{
    return nullptr;
}

/* Tab: completes the name that the word before the cursor begins, listing them at the second Tab
 * when there are several; where no name fits, types a tab. */
static int CompleteOrTab(int count, int key)
{
    std::string word = WordBeforePoint();
    if (word.empty() || NamesFor(word).empty())
        return rl_insert(count, '\t');
    if (rl_last_func == CompleteOrTab)
        return rl_possible_completions(count, key);
    return rl_complete(count, key);
}

void StartNameCompletion()
{
    rl_attempted_completion_function = CompleteNames;
    rl_completion_entry_function = NoMatch;
    rl_completer_word_break_characters = WORD_BREAKS;
    rl_bind_key('\t', CompleteOrTab);
}
