// The sending rule and the splitting of what the relay sends: what goes on the wire for what
// the user gives, where chunks end, and which texts a stream of received bytes holds.
#include "line_queue.h"
#include "text_splitter.h"
#include "typed_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

// Everything the queue lets go, chunk by chunk.
static std::vector<std::string> TakeAll(LineQueue* queue)
{
    std::vector<std::string> chunks;
    for (std::string chunk; !(chunk = TakeChunk(queue)).empty();)
        chunks.push_back(chunk);
    return chunks;
}

struct QueueCase {
    const char* what;
    std::vector<std::string> pieces; // given to QueueInput one by one, then the line is ended
    std::string sent;
};

TEST(LineQueue, LinesAreSignedEndedAndFreeOfNul)
{
    const QueueCase cases[] = {
        {"one line", {"hi"}, "bob: hi\n"},
        {"its own line end", {"hi\n"}, "bob: hi\n"},
        {"every line of a paste signed", {"a\nb\nc\n"}, "bob: a\nbob: b\nbob: c\n"},
        {"empty lines send nothing", {"\n\r\n\na\n\n"}, "bob: a\n"},
        {"nor lines of white space", {" \n\t\r\n\v\f \r\n \r \na\n \t"}, "bob: a\n"},
        {"white space a line begins with waits for the rest", {" \t", "", "\r", "x \n"}, "bob:  \t\rx \n"},
        {"a line of white space and NULs", {std::string(" \0\t\0\n", 5)}, ""},
        {"nothing at all", {""}, ""},
        {"CR LF, and a CR cut from its LF", {"a\r\nb\r", "\nc"}, "bob: a\nbob: b\nbob: c\n"},
        {"a lone CR is the line's", {"a\rb\n\rc"}, "bob: a\rb\nbob: \rc\n"},
        {"NUL dropped", {std::string("nul\0inside", 10)}, "bob: nulinside\n"},
        {"a CR before a NUL is the line's", {std::string("a\r\0\nb\0\r\n", 9)}, "bob: a\r\nbob: b\n"},
        {"a line in pieces is signed once", {"hal", "f a li", "ne\nnext"}, "bob: half a line\nbob: next\n"},
    };
    for (const QueueCase& c : cases) {
        LineQueue queue;
        for (const std::string& piece : c.pieces)
            QueueInput(&queue, "bob", piece.data(), piece.size());
        EndLine(&queue);
        std::string sent;
        for (const std::string& chunk : TakeAll(&queue))
            sent += chunk;
        EXPECT_EQ(sent, c.sent) << c.what;
        EXPECT_EQ(QueuedBytes(&queue), 0u) << c.what;
    }
}

// The sending rule stated plainly, a line at a time: a CR before each line's end dropped (the
// input's end ends the last line), then its NULs; a line of only white space sends nothing.
static std::string SentByTheRule(const std::string& input, const std::string& name)
{
    std::string sent;
    for (size_t start = 0; start < input.size();) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        line.erase(std::remove(line.begin(), line.end(), '\0'), line.end());
        if (line.find_first_not_of(" \t\r\v\f") != std::string::npos)
            sent += (name.empty() ? "" : name + ": ") + line + "\n";
        start = end + 1;
    }
    return sent;
}

TEST(LineQueue, QueuesWhatThePlainRuleSendsForAnyInputInAnyPieces)
{
    const char alphabet[] = {'a', 'z', ' ', '\t', '\r', '\n', '\v', '\f', '\0', '\xc3', '\xa9'};
    std::mt19937 random(24);
    for (int round = 0; round < 5000; ++round) {
        std::string input;
        for (size_t length = random() % 40; input.size() < length;)
            input += alphabet[random() % sizeof alphabet];
        std::string name = round % 3 == 0 ? "" : "bob";
        LineQueue queue;
        for (size_t at = 0; at < input.size();) {
            size_t piece = std::min<size_t>(random() % 6, input.size() - at);
            QueueInput(&queue, name, input.data() + at, piece);
            at += piece;
        }
        EndLine(&queue);
        std::string sent;
        for (const std::string& chunk : TakeAll(&queue))
            sent += chunk;
        ASSERT_EQ(sent, SentByTheRule(input, name)) << ::testing::PrintToString(input);
    }
}

TEST(LineQueue, WithoutANameLinesGoAsTheyAre)
{
    LineQueue queue;
    QueueText(&queue, "", "two\nlines");
    EXPECT_EQ(TakeChunk(&queue), "two\nlines\n");
}

// What QueueText queues for a text, under a name, in an empty queue.
static size_t QueuedFor(const std::string& name, const std::string& text)
{
    LineQueue queue;
    QueueText(&queue, name, text);
    return QueuedBytes(&queue);
}

TEST(LineQueue, SignedSizeIsWhatQueueTextQueues)
{
    using namespace std::string_literals;
    const std::string names[] = {"", "bob", std::string(256, 'n')};
    const std::string texts[] = {
        "",
        "hi",
        "\n\n\n",
        "a\r\nb\r\n",
        "a\rb",
        "\r",
        "x\r",
        "\r\n\r\n",
        "a\r\0\n"s,
        "\0\r\n"s,
        "\0\0"s,
        "nul\0inside\n\0"s,
        "  \t \n x",
        "\xc3\xa9\n\xc3\xa9",
        std::string(100000, 'y') + "\n" + std::string(3, 'z'),
    };
    for (const std::string& name : names)
        for (const std::string& text : texts)
            EXPECT_EQ(SignedSize(name, text), QueuedFor(name, text))
                << name.size() << " " << text.substr(0, 20);
    // Every text of up to six bytes of these, so no order of line ends, CRs and NULs is left out.
    const char alphabet[] = {'a', ' ', '\r', '\n', '\0'};
    for (size_t length = 0; length <= 6; ++length) {
        size_t count = 1;
        for (size_t i = 0; i < length; ++i)
            count *= sizeof alphabet;
        for (size_t n = 0; n < count; ++n) {
            std::string text;
            for (size_t i = 0, digits = n; i < length; ++i, digits /= sizeof alphabet)
                text.push_back(alphabet[digits % sizeof alphabet]);
            ASSERT_EQ(SignedSize("bob", text), QueuedFor("bob", text)) << n << " of length " << length;
        }
    }
}

TEST(LineQueue, ChunksEndAtLineEndsAndHoldAsManyLinesAsFit)
{
    LineQueue queue;
    std::string line(999, 'x'); // 1,000 bytes with its line end
    for (int i = 0; i < 100; ++i)
        QueueText(&queue, "", line);
    std::vector<std::string> chunks = TakeAll(&queue);
    ASSERT_EQ(chunks.size(), 4u);
    size_t total = 0;
    for (const std::string& chunk : chunks) {
        EXPECT_LE(chunk.size(), SEND_CHUNK_LIMIT);
        EXPECT_EQ(chunk.back(), '\n');
        EXPECT_EQ(chunk.size() % 1000, 0u);
        total += chunk.size();
    }
    EXPECT_EQ(total, 100000u);
    EXPECT_EQ(chunks[0].size(), 32000u);
}

TEST(LineQueue, AnUnfinishedLineWaitsUntilItEndsOrFillsAChunk)
{
    LineQueue queue;
    QueueInput(&queue, "", "short", 5);
    EXPECT_EQ(TakeChunk(&queue), "");
    std::string more(SEND_CHUNK_LIMIT, 'y');
    QueueInput(&queue, "", more.data(), more.size());
    EXPECT_EQ(TakeChunk(&queue).size(), SEND_CHUNK_LIMIT); // a full piece goes before the line ends
    EXPECT_EQ(TakeChunk(&queue), "");
    EXPECT_EQ(QueuedBytes(&queue), 5u);
    EndLine(&queue);
    EXPECT_EQ(TakeChunk(&queue), "yyyyy\n");
}

TEST(LineQueue, ALongLineIsCutBetweenUtf8Characters)
{
    LineQueue queue;
    std::string line;
    for (int i = 0; i < 20000; ++i)
        line += "\xc3\xa9"; // 40,000 bytes of two-byte characters after one ASCII byte
    QueueText(&queue, "", "!" + line);
    std::vector<std::string> chunks = TakeAll(&queue);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].size(), SEND_CHUNK_LIMIT - 1); // the limit falls inside a character
    EXPECT_NE((unsigned char)chunks[1][0] & 0xC0, 0x80);
    EXPECT_EQ(chunks[0] + chunks[1], "!" + line + "\n");
}

// The texts that a stream of bytes, given in the pieces listed, holds.
static std::vector<std::string> Split(const std::vector<std::string>& pieces)
{
    TextSplitter splitter;
    std::vector<std::string> texts;
    for (const std::string& piece : pieces)
        SplitTexts(&splitter, piece.data(), piece.size(),
                   [&texts](const std::string& t) { texts.push_back(t); });
    return texts;
}

TEST(TextSplitter, TextsEndAtEachNulWhereverTheReadsFall)
{
    using Texts = std::vector<std::string>;
    EXPECT_EQ(Split({std::string("a\0b\0", 4)}), (Texts{"a", "b"}));
    EXPECT_EQ(Split({"he", std::string("llo\0", 4), std::string("\0", 1)}), (Texts{"hello", ""}));
    EXPECT_EQ(Split({"no end yet"}), Texts{});
}

TEST(TextSplitter, ATextCutAtTheLimitIsNotFollowedByAnEmptyOne)
{
    std::string full(MAX_TEXT, 'x');
    std::vector<std::string> texts = Split({full, std::string("\0next\0", 6)});
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], full);
    EXPECT_EQ(texts[1], "next");
    // Without a NUL behind it, what follows a cut text begins the next one.
    texts = Split({full + "more", std::string("\0", 1)});
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], "more");
}

// The splitting stated plainly, a byte at a time: a NUL ends a text, and a text that reaches
// MAX_TEXT ends there, when the NUL right behind it ends nothing.
static std::vector<std::string> SplitByTheRule(const std::string& stream)
{
    std::vector<std::string> texts;
    std::string text;
    bool cut = false;
    for (char byte : stream) {
        if (byte == '\0' && !cut)
            texts.push_back(text);
        if (byte == '\0')
            text.clear();
        else
            text += byte;
        cut = false;
        if (text.size() == MAX_TEXT) {
            texts.push_back(text);
            text.clear();
            cut = true;
        }
    }
    return texts;
}

TEST(TextSplitter, SplitsAsThePlainRuleDoesWhereverTheReadsFall)
{
    std::mt19937 random(24);
    for (int round = 0; round < 20; ++round) {
        std::string stream;
        while (stream.size() < 3 * MAX_TEXT) {
            size_t run = random() % 4 == 0 ? MAX_TEXT - 2 + random() % 5 : random() % 50;
            stream.append(run, (char)('a' + round % 26));
            stream.append(random() % 3, '\0');
        }
        std::vector<std::string> pieces;
        for (size_t at = 0; at < stream.size();) {
            size_t piece =
                std::min<size_t>(random() % 2 ? random() % 70000 : random() % 5, stream.size() - at);
            pieces.push_back(stream.substr(at, piece));
            at += piece;
        }
        ASSERT_EQ(Split(pieces), SplitByTheRule(stream)) << "round " << round;
    }
}

TEST(TypedLine, CtrlZEndsTheInputAfterTheTextBeforeIt)
{
    const struct {
        const char* typed;
        const char* sent;
        bool ended;
    } cases[] = {
        {"hello", "hello", false},   {"\x1a", "", true}, {"half\x1a", "half", true},
        {"a\x1a b \x1a", "a", true}, {"", "", false},
    };
    for (const auto& c : cases) {
        std::string line = c.typed;
        EXPECT_EQ(CutAtEndOfInput(&line), c.ended) << c.typed;
        EXPECT_EQ(line, c.sent) << c.typed;
    }
}
