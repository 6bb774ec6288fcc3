// The log pane's rules, through the real AppendLog and our dialog manager.
#include "dialog_fixture.h" // first: the platform comes before the C library's headers

#include <gtest/gtest.h>

#include <string>

namespace {

std::string PaneText(HWND dialog)
{
    // Twice the 9,999 characters that a pane reaches in these tests, so the read itself cuts
    // nothing and an append that overfilled the pane would show.
    std::string text(20000, '\0');
    // The returned length leaves out the terminator, so the resize drops it and the unused zeros,
    // and the comparisons see the text alone.
    text.resize(GetDlgItemTextA(dialog, IDC_LOG, text.data(), (int)text.size()));
    return text;
}

struct AppendCase {
    const char* rule;
    std::string pane;
    std::string text;
    std::string expected;
};

TEST(LogPane, StartsWithTheWelcomeText)
{
    LiveDialog dialog;
    EXPECT_EQ(PaneText(dialog.handle()), "Welcome to Quillmoot.\n");
    AppendLog(dialog.handle(), "Server listening...\n");
    EXPECT_EQ(PaneText(dialog.handle()), "Welcome to Quillmoot.\nServer listening...\n");
}

TEST(LogPane, KeepsTheFirst999CharactersThenTheLatestText)
{
    const std::string a998(998, 'a'), a999(999, 'a'), b5000(5000, 'b'), long20000(20000, 'x');
    // The limits work together: 999 old characters leave room for 9,000 new ones, 9,999 in all,
    // while the 2 of "ab" leave room for 9,997.
    const AppendCase cases[] = {
        {"below 999: the old text and the new", "short\n", "line\n", "short\nline\n"},
        {"998 read, all kept", a998, "tail", a998 + "tail"},
        {"exactly 999: nothing lost", a999, "tail", a999 + "tail"},
        {"above 999: the rest goes, no line end put between", a999 + "gone", "new", a999 + "new"},
        {"an empty text cuts to 999", a999 + b5000, "", a999},
        {"9,000 characters always fit", a999 + "z", std::string(9000, 'c'), a999 + std::string(9000, 'c')},
        {"a long text fills exactly 9,999", "ab", long20000, "ab" + std::string(9997, 'x')},
        {"a long text after 999", a999 + "z", long20000, a999 + std::string(9000, 'x')},
        {"ampersands are text", "", "&&a&b", "&&a&b"},
    };
    // One dialog serves all cases, because each replaces the whole pane text before its append.
    LiveDialog dialog;
    for (const AppendCase& c : cases) {
        SCOPED_TRACE(c.rule);
        SetDlgItemTextA(dialog.handle(), IDC_LOG, c.pane.c_str());
        AppendLog(dialog.handle(), c.text.c_str());
        EXPECT_EQ(PaneText(dialog.handle()), c.expected);
    }
}

TEST(LogPane, TwoAppendsPast999KeepOnlyTheSecond)
{
    LiveDialog dialog;
    const std::string a1200(1200, 'a');
    SetDlgItemTextA(dialog.handle(), IDC_LOG, a1200.c_str());
    // This leaves 999 + 22 = 1,021 characters; the next append again keeps the first 999, so these
    // 22 are lost.
    AppendLog(dialog.handle(), "Received new message:\n");
    AppendLog(dialog.handle(), "hello");
    EXPECT_EQ(PaneText(dialog.handle()), std::string(999, 'a') + "hello");
}

TEST(LogPane, AnAppendAfterTheDialogIsGoneChangesNothingAndReturns)
{
    LiveDialog dialog;
    // Copied before Close, since the calls below need the handle of the ended dialog.
    HWND gone = dialog.handle();
    EXPECT_EQ(dialog.Close(), 0);
    AppendLog(gone, "late\n");
    // Filled beforehand so that the empty string below proves the failed read wrote a terminator.
    char text[16] = "unchanged";
    EXPECT_EQ(GetDlgItemTextA(gone, IDC_LOG, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_FALSE(SetDlgItemTextA(gone, IDC_LOG, "x"));
}

} // namespace
