// What the client makes of what it is given on a terminal: the lines of a bracketed paste, however
// the terminal cuts it into reads; the names that Tab completes, bounded as outside input must be;
// and the date that --timestamps adds once a day.
#include "pasted_lines.h"
#include "seen_names.h"
#include "stamps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

struct PasteCase {
    const char* what;
    std::vector<std::string>
        reads;              // the paste as the terminal's reads cut it, each given after the rest of the last
    std::string lines;      // the lines finished
    std::string unfinished; // the line still being pasted
    size_t leftOfLast;      // bytes of the last read not taken
    bool ended;
};

TEST(ChatPaste, LinesEndAtCrLfOrBothAndThePasteAtItsClosing)
{
    const PasteCase cases[] = {
        {"CR, as terminals paste", {"one\rtwo\rthr"}, "one\ntwo\n", "thr", 0, false},
        {"LF and CR LF", {"one\ntwo\r\nthree\n"}, "one\ntwo\nthree\n", "", 0, false},
        {"CR LF cut between reads", {"one\r", "\ntwo\r"}, "one\ntwo\n", "", 0, false},
        {"an empty line", {"\r\r"}, "\n\n", "", 0, false},
        {"the closing, then typed keys", {"last\r\033[201~typed"}, "last\n", "", 5, true},
        {"the closing cut between reads", {"end\033[2", "01~"}, "", "end", 0, true},
        {"an ESC that closes nothing is text", {"a\033[2J\r"}, "a\033[2J\n", "", 0, false},
    };
    for (const PasteCase& c : cases) {
        Paste paste;
        std::string lines, pending;
        size_t left = 0;
        for (const std::string& read : c.reads) {
            pending += read;
            size_t taken = TakePasted(&paste, pending.data(), pending.size(), &lines);
            pending.erase(0, taken);
            left = pending.size();
        }
        EXPECT_EQ(lines, c.lines) << c.what;
        EXPECT_EQ(paste.line, c.unfinished) << c.what;
        EXPECT_EQ(left, c.leftOfLast) << c.what;
        EXPECT_EQ(paste.ended, c.ended) << c.what;
    }
}

TEST(ChatNames, LeadsOfReceivedLinesAreKeptLatestFirstAndBounded)
{
    NoteNames("carol: hi\nnot a name: x\n: nobody\nno colon here\nbob: yes\ncarol: again\n");
    EXPECT_EQ(NamesStartingWith(""), (std::vector<std::string>{"carol", "bob"}));
    EXPECT_EQ(NamesStartingWith("b"), std::vector<std::string>{"bob"});
    NoteNames(std::string(NAME_LONGEST + 1, 'x') + ": too long\n" + std::string(NAME_LONGEST, 'y') +
              ": fits\n");
    EXPECT_EQ(NamesStartingWith("x"), std::vector<std::string>{});
    EXPECT_EQ(NamesStartingWith("y").size(), 1u);
    std::string many;
    for (size_t i = 0; i < 3 * NAMES_KEPT; ++i)
        many += "n" + std::to_string(i) + ": text\n";
    NoteNames(many);
    std::vector<std::string> kept = NamesStartingWith("");
    ASSERT_EQ(kept.size(), NAMES_KEPT);
    EXPECT_EQ(kept.front(), "n" + std::to_string(3 * NAMES_KEPT - 1));
}

TEST(ChatStamps, TheDateComesBeforeTheFirstLineOfEachDay)
{
    setenv("TZ", "UTC", 1);
    tzset();
    const std::time_t evening = 1797638340; // 2026-12-18 23:59 UTC
    Stamps stamps;
    EXPECT_EQ(Stamped(&stamps, "a\nb\n", evening), "[quillmoot-chat: 2026-12-18]\n23:59 a\n23:59 b\n");
    EXPECT_EQ(Stamped(&stamps, "c\n", evening + 30), "23:59 c\n");
    EXPECT_EQ(Stamped(&stamps, "d\n", evening + 60), "[quillmoot-chat: 2026-12-19]\n00:00 d\n");
}
