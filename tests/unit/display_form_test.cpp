// The display form of received texts, rule by rule: what passes, what is made visible, what
// is read as Windows-1252, and where the line ends; and the log form of outside bytes.
#include "display_form.h"
#include "log_form.h"

#include <gtest/gtest.h>

#include <string>

// Checks two pure text conversions against tables of input and exact expected bytes. The
// DisplayForm tests each build an array of these cases and hand it to ExpectShown, which converts
// and compares them one at a time. LogForm has its own table and loop at the end, since its
// escapes follow different rules. No state passes between cases, so their order is free.
struct DisplayCase {
    const char* what;
    std::string text;
    std::string shown;
};

// The count comes separately because the array arrives as a bare pointer; callers must compute it
// where the array type is still known. EXPECT_EQ lets later cases run after a mismatch.
static void ExpectShown(const DisplayCase* cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(DisplayForm(cases[i].text), cases[i].shown) << cases[i].what;
    }
}

TEST(ChatDisplay, LineEndsOneAtTheEndAlways)
{
    // A line end is added only when the text lacks one, so "hi\n\n" keeps its blank line. The CR
    // ending "a\r" has no LF behind it in the input, so it shows as ^M.
    const DisplayCase cases[] = {
        {"empty text", "", "\n"},
        {"no line end", "hi", "hi\n"},
        {"own line end", "hi\n", "hi\n"},
        {"CR LF", "hi\r\n", "hi\n"},
        {"CR LF inside", "a\r\nb", "a\nb\n"},
        {"blank line at the end", "hi\n\n", "hi\n\n"},
        {"lone CR", "a\rb", "a^Mb\n"},
        {"CR at the very end", "a\r", "a^M\n"},
    };
    ExpectShown(cases, sizeof cases / sizeof *cases);
}

TEST(ChatDisplay, ControlCharactersBecomeVisible)
{
    // A C1 control shows as ^[ and its code less 0x40: U+009B gives 0x5B, '['. Its literal is
    // split because "\x9b1" would read the 1 as another hex digit.
    const DisplayCase cases[] = {
        {"ESC sequence", "\x1b[2J",
         "^[[2J"
         "\n"},
        {"every C0 but tab and LF", std::string("\x01\x02\x07\x08\x0b\x0c\x1f", 7), "^A^B^G^H^K^L^_\n"},
        {"tab passes", "a\tb", "a\tb\n"},
        {"DEL", "a\x7f", "a^?\n"},
        {"C1 CSI as UTF-8",
         "\xc2\x9b"
         "1m",
         "^[[1m\n"},
        {"C1 NEL and APC", "\xc2\x85\xc2\x9f", "^[E^[_\n"},
        {"printable ASCII untouched", " ~^[", " ~^[\n"},
    };
    ExpectShown(cases, sizeof cases / sizeof *cases);
}

TEST(ChatDisplay, WellFormedUtf8PassesTheRestIsWindows1252)
{
    // Bytes of a malformed sequence are each read alone: F4 90 80 80 becomes ô, \x90 and two euro
    // signs.
    const DisplayCase cases[] = {
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n"},
        {"NBSP is not a control", "\xc2\xa0", "\xc2\xa0\n"},
        {"Latin-1 byte", "caf\xe9", "caf\xc3\xa9\n"},
        {"1252's own range", "\x80\x93\x94\x99\x9f",
         "\xe2\x82\xac\xe2\x80\x9c\xe2\x80\x9d\xe2\x84\xa2\xc5\xb8\n"},
        {"1252's unassigned bytes", "\x81\x8d\x8f\x90\x9d", "\\x81\\x8D\\x8F\\x90\\x9D\n"},
        {"overlong slash", "\xc0\xaf", "\xc3\x80\xc2\xaf\n"},
        {"overlong three bytes", "\xe0\x80\xaf", "\xc3\xa0\xe2\x82\xac\xc2\xaf\n"},
        {"surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xe2\x82\xac\n"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\xc3\xb4\\x90\xe2\x82\xac\xe2\x82\xac\n"},
        {"cut short at the end", "ok\xe2\x82", "ok\xc3\xa2\xe2\x80\x9a\n"},
        {"lead byte then ASCII",
         "\xc3"
         "A",
         "\xc3\x83"
         "A\n"},
        {"stray continuation byte", "\xa9", "\xc2\xa9\n"},
    };
    ExpectShown(cases, sizeof cases / sizeof *cases);
}

TEST(LogForm, OutsideBytesCannotSteerTheLog)
{
    // Doubling the backslash keeps a literal \x41 distinct from an escaped byte. The explicit
    // length of 3 carries the NUL into the string.
    const struct {
        const char* what;
        std::string bytes;
        std::string logged;
    } cases[] = {
        {"printable ASCII", "https://a.example:8080", "https://a.example:8080"},
        {"line end", "a\r\nb", "a\\x0d\\x0ab"},
        {"ESC and a raw CSI",
         "\x1b[2J\x9b"
         "31m",
         "\\x1b[2J\\x9b31m"},
        {"UTF-8 CSI and a bidi override", "\xc2\x9b\xe2\x80\xae", "\\xc2\\x9b\\xe2\\x80\\xae"},
        {"NUL and DEL", std::string("a\0\x7f", 3), "a\\x00\\x7f"},
        {"backslash", "\\x41", "\\\\x41"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogForm(c.bytes), c.logged) << c.what;
}
