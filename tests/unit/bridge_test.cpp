/* quillmoot-bridge's decisions: what a broker payload becomes, the queue's bound, repeated
 * deliveries, the growing pause, the command line, the site's name and the password file. */
#include "args.h"
#include "broker_text.h"
#include "retry_pause.h"
#include "room_order.h"
#include "sender_ledger.h"
#include "text_queue.h"
#include "text_splitter.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <unistd.h>
#include <vector>

// Text ends at the first NUL or after MAX_TEXT bytes, whichever comes first. Only the second
// counts as a cut: a NUL is where the text ends, not a loss.
TEST(BrokerText, CutWhereTheRelayWould)
{
    struct Case {
        const char* what;
        // A std::string because payloads may hold NULs. The rows that do give their length, as in
        // "before\0after" with 12 (6 + 1 + 5), since a plain literal would stop at the NUL.
        std::string payload;
        std::string text;
        // True only when the limit took bytes away. MAX_TEXT + 1 bytes set it, while "ab\0"
        // followed by MAX_TEXT more does not, although that payload is longer still: its text
        // ended at 2 bytes.
        bool cut;
    } cases[] = {
        {"as it is", "hello\nworld", "hello\nworld", false},
        {"empty", "", "", false},
        {"a NUL ends it", std::string("before\0after", 12), "before", false},
        {"a NUL first", std::string("\0x", 2), "", false},
        {"exactly the limit", std::string(MAX_TEXT, 'a'), std::string(MAX_TEXT, 'a'), false},
        {"over the limit", std::string(MAX_TEXT + 1, 'b'), std::string(MAX_TEXT, 'b'), true},
        {"a NUL before the limit wins", std::string("ab\0", 3) + std::string(MAX_TEXT, 'c'), "ab", false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a call that left the flag unset would
        // fail on either kind of row.
        bool cut = !c.cut;
        EXPECT_EQ(TextFromPayload(c.payload.data(), c.payload.size(), &cut), c.text) << c.what;
        EXPECT_EQ(cut, c.cut) << c.what;
    }
}

// 0 is the answer for "not a number", so "0" itself cannot be told from a refusal and no text may
// carry that number. Only plain decimal digits without a leading zero count, up to 2^64 - 1; one
// more gives 0 instead of wrapping.
TEST(BrokerText, TextNumbers)
{
    const std::pair<const char*, unsigned long long> cases[] = {
        {"1", 1},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 0},
        {"0", 0},
        {"007", 0},
        {"-1", 0},
        {"12x", 0},
        {"", 0},
        {" 5", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseTextNumber(c.first), c.second) << c.first;
    // Null is kept out of the table because the loop prints c.first when a row fails.
    EXPECT_EQ(ParseTextNumber(nullptr), 0u);
}

// A run id is exactly sixteen lowercase hex digits. A fixed form gives each run a single spelling,
// so "ff" in capitals or with a digit too few or too many is refused, not read as the same run.
TEST(BrokerText, RunIds)
{
    // The sign and the 0x prefix stand in rows that are still sixteen characters long, so a check
    // of the length alone would let them through. strtoull by itself would accept both.
    const std::pair<const char*, bool> cases[] = {
        {"00000000000000ff", true},   {"ffffffffffffffff", true},
        {"00000000000000FF", false},  {"0000000000000ff", false},
        {"00000000000000fff", false}, {"-000000000000001", false},
        {"0x000000000000ff", false},  {"", false},
    };
    for (const auto& c : cases) {
        unsigned long long run = 0;
        EXPECT_EQ(ParseRunId(c.first, &run), c.second) << c.first;
        // strtoull reads the accepted ids a second way. After a refusal run must still be 0, the
        // value it had before the call.
        EXPECT_EQ(run, c.second ? std::strtoull(c.first, nullptr, 16) : 0ull) << c.first;
    }
    unsigned long long run = 0;
    EXPECT_FALSE(ParseRunId(nullptr, &run));
}

/* The texts the queue holds, oldest first. */
static std::vector<std::string> Held(const TextQueue& queue)
{
    return std::vector<std::string>(queue.texts.begin(), queue.texts.end());
}

TEST(TextQueue, TheOldestGoWhenANewTextDoesNotFit)
{
    TextQueue queue;
    // Room for three texts with 10 bytes between them: 4 + 4 + 2 fill it to the last byte, which
    // shows that the limit itself is still allowed.
    queue.limit = 3 * TEXT_OVERHEAD + 10;
    PushText(&queue, "aaaa");
    PushText(&queue, "bbbb");
    PushText(&queue, "cc"); /* exactly full */
    EXPECT_EQ(queue.bytes, queue.limit);
    EXPECT_EQ(TakeDroppedCount(&queue), 0u);
    // Without "aaaa" the total would be 3 overheads and 4 + 2 + 7 = 13 bytes, still over 10. With
    // "bbbb" gone too it is 2 overheads and 9 bytes, which fits, so dropping stops there.
    PushText(&queue, "ddddddd"); /* room for 7 needs the two oldest gone */
    EXPECT_EQ(Held(queue), (std::vector<std::string>{"cc", "ddddddd"}));
    EXPECT_EQ(queue.bytes, 2 * TEXT_OVERHEAD + 9);
    EXPECT_EQ(TakeDroppedCount(&queue), 2u);
    EXPECT_EQ(TakeDroppedCount(&queue), 0u) << "the count starts again";
    std::string text;
    // The second argument is the longest text the caller can use. A refusal leaves the text at the
    // head of the queue, which is why the next call, asking for 2, still gets "cc".
    EXPECT_FALSE(TakeText(&queue, 1, &text)) << "the oldest is longer than asked for";
    ASSERT_TRUE(TakeText(&queue, 2, &text));
    EXPECT_EQ(text, "cc");
    // Taking a text gives back its overhead as well as its bytes; otherwise the total would creep
    // up until the queue had no room left.
    EXPECT_EQ(queue.bytes, TEXT_OVERHEAD + 7);
}

TEST(TextQueue, TinyTextsAreBoundedByWhatTheyCostNotTheirBytes)
{
    TextQueue queue;
    for (int i = 0; i < 1000000; ++i)
        PushText(&queue, "abcd");
    // Whole division: the queue holds as many 4-byte texts as fit entirely, and a remainder
    // smaller than one text's cost stays free. Counting bytes alone would have let through far
    // more texts than memory allows for.
    EXPECT_EQ(queue.texts.size(), TEXT_QUEUE_LIMIT / TextCost(4));
    EXPECT_LE(queue.bytes, TEXT_QUEUE_LIMIT);
    EXPECT_GE(TextCost(4), sizeof(std::string) + 16) << "a text's place in the queue and its allocation";
}

TEST(TextQueue, ATextLargerThanTheLimitIsStillKeptAlone)
{
    TextQueue queue;
    // Less than the overhead of one text, so even "ab" is over the limit. Dropping ends once the
    // queue is empty and the new text goes in regardless, so the newest text is never the one
    // lost.
    queue.limit = 4;
    PushText(&queue, "ab");
    PushText(&queue, "too long");
    EXPECT_EQ(Held(queue), std::vector<std::string>{"too long"});
    EXPECT_EQ(TakeDroppedCount(&queue), 1u);
}

/* What the queue's wake descriptor has counted since it was last read; 0 when it is not readable. */
static uint64_t Wakes(const TextQueue& queue)
{
    uint64_t count = 0;
    // Reading takes the count and starts it again, so two calls in a row give the wakes and then
    // 0. With nothing counted the read has to fail at once instead of blocking, or the checks for
    // 0 wakes would hang.
    return read(queue.wake, &count, sizeof count) == sizeof count ? count : 0;
}

TEST(TextQueue, AReadsTextsGoInTogetherAndOnlyTheFirstIntoAnEmptyQueueWakes)
{
    TextQueue queue;
    // An ASSERT, since without a descriptor the wake counts below would mean nothing.
    ASSERT_TRUE(MakeWake(&queue));
    // Exactly two one-byte texts fit, so a batch of three has to lose its first.
    queue.limit = 2 * TEXT_OVERHEAD + 2;
    // This name hides the system's read() inside the test; Wakes, being outside it, still calls
    // the real one.
    std::vector<std::string> read = {"a", "b", "c"};
    PushTexts(&queue, &read);
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(Held(queue), (std::vector<std::string>{"b", "c"})) << "the batch's own oldest make room";
    EXPECT_EQ(TakeDroppedCount(&queue), 1u);
    // One wake for the whole batch, not one for each text. The taker must therefore go on taking
    // until the queue is empty, because texts added to a queue that still holds some give no
    // further signal.
    EXPECT_EQ(Wakes(queue), 1u);
    PushText(&queue, "d");
    EXPECT_EQ(Wakes(queue), 0u) << "the taker had texts waiting already";
    std::string text;
    // SIZE_MAX accepts a text of any length, so the loop can end only when the queue is empty.
    while (TakeText(&queue, SIZE_MAX, &text)) {
    }
    PushText(&queue, "e");
    EXPECT_EQ(Wakes(queue), 1u) << "the queue was empty again";
    close(queue.wake);
}

// One delivery and how it should be judged. The number counts texts within a run, so a text is
// identified by sender, run and number together.
struct LedgerStep {
    const char* what;
    const char* sender;
    uint64_t run;
    uint64_t number;
    TextVerdict verdict;
};

/* Runs the steps through one ledger, each judged as expected. */
static void ExpectVerdicts(SenderLedger* ledger, const std::vector<LedgerStep>& steps)
{
    // The order of the steps matters, because each verdict depends on what the ledger took in from
    // the steps before it.
    for (const LedgerStep& step : steps)
        EXPECT_EQ(JudgeText(ledger, step.sender, step.run, step.number), step.verdict)
            << step.what << ": " << step.sender << " " << step.run << " " << step.number;
}

// A number at or a little below the sender's latest in the same run is a repeat. So 4 arriving
// after 5 is refused although it was never seen: the ledger relies on a sender's texts arriving in
// order. A run other than the sender's latest starts afresh, even when it is the earlier one
// coming back.
TEST(SenderLedger, EachTextOnceWhateverIsDeliveredAgain)
{
    SenderLedger ledger;
    ExpectVerdicts(&ledger, {
                                {"first", "a", 7, 1, TEXT_NEW},
                                {"next", "a", 7, 2, TEXT_NEW},
                                {"again", "a", 7, 2, TEXT_REPEAT},
                                {"another site", "b", 9, 1, TEXT_NEW},
                                {"an older one again", "a", 7, 1, TEXT_REPEAT},
                                {"on", "a", 7, 3, TEXT_NEW},
                                {"the other's again", "b", 9, 1, TEXT_REPEAT},
                                {"a gap is taken as it comes", "a", 7, 5, TEXT_NEW},
                                {"what lies behind it is old", "a", 7, 4, TEXT_REPEAT},
                                {"a restarted sender numbers anew", "a", 8, 1, TEXT_NEW},
                                {"and goes on", "a", 8, 2, TEXT_NEW},
                                {"its last run's repeat is not this run's", "a", 7, 5, TEXT_NEW},
                            });
}

// If any lower number were a repeat, a single very high one would silence a sender for the rest of
// its run. Hence a number REPEAT_WINDOW or more behind is taken as new and becomes the latest.
TEST(SenderLedger, ANumberFarBehindIsNoRepeat)
{
    SenderLedger ledger;
    // The largest 64-bit number. Adding the window to it would wrap round to a small value, so
    // this also tries the comparison at the end of the range.
    const uint64_t top = 18446744073709551615ull;
    // After top, 101 is far behind and becomes the latest, so 102 is new and 101 a repeat. The
    // edge is tried from 103 + REPEAT_WINDOW: 104 lies one less than a window behind and is a
    // repeat, 103 lies a full window behind and is new. TEXT_FAR comes once for each sender; the
    // later jumps back by "a" give TEXT_NEW.
    ExpectVerdicts(&ledger, {
                                {"the site talks", "a", 7, 100, TEXT_NEW},
                                {"a forged number, far ahead", "a", 7, top, TEXT_NEW},
                                {"the site goes on: far behind, new, reported", "a", 7, 101, TEXT_FAR},
                                {"and on", "a", 7, 102, TEXT_NEW},
                                {"a repeat is still one", "a", 7, 101, TEXT_REPEAT},
                                {"again forged", "a", 7, top - 1, TEXT_NEW},
                                {"taken as new, reported once only", "a", 7, 103, TEXT_NEW},
                                {"ahead by the window", "a", 7, 103 + REPEAT_WINDOW, TEXT_NEW},
                                {"a window behind, less one: a repeat", "a", 7, 104, TEXT_REPEAT},
                                {"a window behind: new", "a", 7, 103, TEXT_NEW},
                                {"another sender has its own report", "b", 1, top, TEXT_NEW},
                                {"b back", "b", 1, 1, TEXT_FAR},
                            });
}

TEST(SenderLedger, ForgetsTheSenderHeardFromLongestAgoOneAtATime)
{
    SenderLedger ledger;
    ledger.capacity = 2;
    // A repeat also counts as hearing from the sender. That moves "a" ahead of "b", so "c" pushes
    // out "b"; later "a" is heard before "c", so the return of "b" pushes out "a".
    ExpectVerdicts(&ledger, {
                                {"", "a", 1, 5, TEXT_NEW},
                                {"", "b", 1, 5, TEXT_NEW},
                                {"a is now the latest heard", "a", 1, 5, TEXT_REPEAT},
                                {"b is forgotten", "c", 1, 1, TEXT_NEW},
                                {"", "a", 1, 5, TEXT_REPEAT},
                                {"", "c", 1, 1, TEXT_REPEAT},
                                {"a forgotten sender is heard anew", "b", 1, 5, TEXT_NEW},
                            });
    EXPECT_EQ(ledger.senders.size(), 2u);
    // senders and byAge describe the same senders, so they must shrink together; an entry left in
    // either would outlive its sender.
    EXPECT_EQ(ledger.byAge.size(), 2u);
    // First "b", then "a".
    EXPECT_EQ(ledger.forgotten, 2u);
}

TEST(SenderLedger, ThousandsOfSendersForgetNoneHeardRecently)
{
    SenderLedger ledger;
    EXPECT_EQ(JudgeText(&ledger, "north", 1, 40), TEXT_NEW);
    // Makes LEDGER_SENDERS - 1 senders, which with "north" fill the ledger exactly, so nothing is
    // forgotten yet.
    for (size_t i = 0; i + 1 < LEDGER_SENDERS; ++i)
        EXPECT_EQ(JudgeText(&ledger, "made-up-" + std::to_string(i), 1, 1), TEXT_NEW);
    // This repeat makes "north" the latest heard and leaves "made-up-0" the oldest, so that is the
    // one "one-more" displaces below.
    EXPECT_EQ(JudgeText(&ledger, "north", 1, 40), TEXT_REPEAT) << "heard within the ledger's bound";
    EXPECT_EQ(ledger.forgotten, 0u);
    EXPECT_EQ(JudgeText(&ledger, "one-more", 1, 1), TEXT_NEW);
    EXPECT_EQ(ledger.forgotten, 1u) << "one sender forgotten, not the ledger";
    EXPECT_EQ(ledger.senders.size(), LEDGER_SENDERS);
    EXPECT_EQ(JudgeText(&ledger, "north", 1, 40), TEXT_REPEAT) << "the one forgotten was heard longest ago";
    // Comes last because judging a forgotten sender adds it again and pushes out another one.
    EXPECT_EQ(JudgeText(&ledger, "made-up-0", 1, 1), TEXT_NEW);
}

/* One republished message, as (sequence, subject, the subject's sequence before it). */
struct Live {
    uint64_t sequence;
    const char* subject;
    // 0 when the subject has no earlier message. It lets the order tell a gap in this sender's own
    // texts from one made by other senders.
    uint64_t previous;
    OrderVerdict verdict;
};

// Hands over the messages in turn, all at the same time now, so a hole that opens among them has
// its age counted from that moment.
static void TakeAll(RoomOrder* order, const std::vector<Live>& messages, uint64_t now)
{
    for (const Live& m : messages)
        EXPECT_EQ(TakeLive(order, m.sequence, m.subject, m.previous, now), m.verdict)
            << m.sequence << " " << m.subject;
}

TEST(RoomOrder, EachSendersTextsOnceAndInOrderWhateverComesAgain)
{
    RoomOrder order;
    StartOrder(&order, 10); /* what the stream held before is not this site's */
    // 11, 12 and 13 follow on from 10 and raise the watermark to 13. 15 passes despite the missing
    // 14, since its sender's previous text, 12, has passed. 16 names 14 as its previous, so
    // passing it would put that sender's texts out of order.
    TakeAll(&order,
            {{11, "room.a", 9, ORDER_PASS}, /* a's last before the start: passed long ago */
             {12, "room.b", 0, ORDER_PASS}, /* b's first */
             {13, "room.a", 11, ORDER_PASS},
             {13, "room.a", 11, ORDER_DROP}, /* republished again */
             {12, "room.b", 0, ORDER_DROP},
             {8, "room.c", 0, ORDER_DROP},    /* at or below the watermark */
             {15, "room.b", 12, ORDER_PASS},  /* 14 (another sender's) is not here yet */
             {16, "room.a", 14, ORDER_HOLD}}, /* a's 14 is missing: it must come first */
            0);
    // The watermark is the highest sequence with nothing unsettled below it; 15 has passed but
    // cannot raise it over 14.
    EXPECT_EQ(order.watermark, 13u);
    EXPECT_FALSE(HoleOverdue(&order, ROOM_HOLE_MS - 1)) << "14 may still be on its way";
    EXPECT_TRUE(HoleOverdue(&order, ROOM_HOLE_MS));
    /* The scan reads from the watermark: 14 is new, 15 was passed, 16 is new. */
    EXPECT_EQ(TakeScanned(&order, 14, "room.a"), ORDER_PASS);
    // Already passed live, above the watermark. Forgetting that would send it to the room twice,
    // since the scan reads again from 14.
    EXPECT_EQ(TakeScanned(&order, 15, "room.b"), ORDER_DROP);
    EXPECT_EQ(TakeScanned(&order, 16, "room.a"), ORDER_PASS);
    // The scan has settled the sequences up to 16, so the watermark jumps there and the hole is
    // closed.
    EndScan(&order, 16, 0);
    EXPECT_EQ(order.watermark, 16u);
    EXPECT_FALSE(HoleOverdue(&order, 10 * ROOM_HOLE_MS));
    // The held 16 went out through the scan, so a live copy is now a repeat, and 17 may follow it.
    TakeAll(&order, {{16, "room.a", 14, ORDER_DROP}, {17, "room.a", 16, ORDER_PASS}}, 0);
}

TEST(RoomOrder, AScanThatFindsNothingStillMovesTheWatermarkOverWhatIsGone)
{
    RoomOrder order;
    StartOrder(&order, 0);
    // 5 is the first text of its own subject, so it passes at once even though 2 to 4 are
    // unaccounted for.
    TakeAll(&order, {{1, "room.a", 0, ORDER_PASS}, {5, "room.b", 0, ORDER_PASS}}, 0);
    EXPECT_EQ(order.watermark, 1u);
    /* 2 to 4 expired before anyone read them: the scan ends at the stream's end. */
    EndScan(&order, 5, 0);
    // The end of the scan decides, not what it found: no TakeScanned call came before it.
    // Otherwise the hole at 2 to 4 would stay open for good, since those messages can no longer
    // arrive.
    EXPECT_EQ(order.watermark, 5u);
    // above keeps the sequences passed beyond the watermark; once the watermark covers them they
    // have no further use.
    EXPECT_TRUE(order.above.empty());
    /* A sender whose one before lies below the watermark goes on. */
    TakeAll(&order, {{6, "room.c", 3, ORDER_PASS}}, 0);
}

TEST(RoomOrder, TooManyWaitingBeyondAHoleScansAtOnce)
{
    RoomOrder order;
    StartOrder(&order, 0);
    // Sequence 1 is missing and ROOM_HOLES_HELD messages pass beyond it, 2 to ROOM_HOLES_HELD + 1.
    // Each has its own subject and no previous one, so none of them is held.
    for (uint64_t s = 2; s < 2 + ROOM_HOLES_HELD; s++)
        ASSERT_EQ(TakeLive(&order, s, "room.s" + std::to_string(s), 0, 0), ORDER_PASS);
    // No time has passed, so it is the number waiting that makes the hole overdue. This bounds
    // what must be remembered above the watermark.
    EXPECT_TRUE(HoleOverdue(&order, 0));
    EXPECT_LE(order.lastBySubject.size(), ROOM_HOLES_HELD + 1);
    EXPECT_EQ(TakeScanned(&order, 1, "room.s1"), ORDER_PASS);
    EndScan(&order, 1, 0);
    // The scan ended at 1, yet the watermark runs on over the messages already passed, 2 to
    // ROOM_HOLES_HELD + 1, as they now follow without a gap.
    EXPECT_EQ(order.watermark, 1 + ROOM_HOLES_HELD);
    EXPECT_LE(order.lastBySubject.size(), 1024u) << "senders below the watermark are forgotten";
}

TEST(RetryPause, GrowsToTheLongestAndStartsAgainAfterASuccess)
{
    // The pause doubles from 100 up to the longest: 100, 200, 400, then 700 in place of 800, where
    // it stays until a reset.
    RetryPause pause = MakeRetryPause(100, 700);
    std::vector<uint64_t> taken;
    for (int i = 0; i < 5; ++i)
        taken.push_back(TakePause(&pause));
    EXPECT_EQ(taken, (std::vector<uint64_t>{100, 200, 400, 700, 700}));
    ResetPause(&pause);
    EXPECT_EQ(TakePause(&pause), 100u);
}

/* Parses a command line given as words. */
static CommandLineOutcome Parse(std::vector<std::string> words, BridgeArgs* args)
{
    // The pointers lead into words, which ends with this call, so whatever args keeps for its
    // caller must be a copy. The words are taken by value to give the parser writable text.
    std::vector<char*> argv{const_cast<char*>("quillmoot-bridge")};
    for (std::string& word : words)
        argv.push_back(&word[0]);
    return ParseBridgeArguments(static_cast<int>(argv.size()), argv.data(), args);
}

TEST(BridgeArgs, AddressesPortsAndTheSite)
{
    BridgeArgs args;
    // Mixes both spellings, an option with its value as the next word and one joined by =. The
    // relay has no port, so it gets RELAY_PORT.
    ASSERT_EQ(Parse({"--relay", "10.0.0.5", "--broker=mq.example.org:8883", "--topic", "school/room",
                     "--name", "north"},
                    &args),
              COMMAND_LINE_RUN)
        << args.error;
    EXPECT_EQ(args.relayHost, "10.0.0.5");
    EXPECT_EQ(args.relayPort, RELAY_PORT);
    ASSERT_EQ(args.brokers.size(), 1u);
    EXPECT_EQ(args.brokers[0].host, "mq.example.org");
    EXPECT_EQ(args.brokers[0].port, 8883);
    EXPECT_EQ(args.topic, "school/room");
    EXPECT_EQ(args.site, "north");
}

/* The nodes of --broker as host:port words, in order. */
static std::vector<std::string> Nodes(const BridgeArgs& args)
{
    std::vector<std::string> nodes;
    for (const BrokerAddress& broker : args.brokers)
        nodes.push_back(broker.host + ":" + std::to_string(broker.port));
    return nodes;
}

TEST(BridgeArgs, TheBrokersNodesCommaSeparatedOrGivenAgainInOrder)
{
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"--broker", "n1,n2:1884,10.0.0.3"}, {"n1:1883", "n2:1884", "10.0.0.3:1883"}},
        {{"--broker", "n1", "--broker=n2:1884", "--broker", "n3,n4"},
         {"n1:1883", "n2:1884", "n3:1883", "n4:1883"}},
        {{"--broker", "n1,n1"}, {"n1:1883", "n1:1883"}},
        {{"--broker", "mqtt://n1,n2:1884"}, {"n1:1883", "n2:1884"}},
        {{"--broker", "nats://n1,n2:4223", "--broker", "nats://n3"}, {"n1:4222", "n2:4223", "n3:4222"}},
    };
    for (const auto& c : cases) {
        BridgeArgs args;
        std::vector<std::string> words{"--relay", "r", "--topic", "t"};
        // The rows hold only the --broker words; relay and topic come first to make the line
        // complete.
        words.insert(words.end(), c.first.begin(), c.first.end());
        ASSERT_EQ(Parse(words, &args), COMMAND_LINE_RUN) << args.error;
        EXPECT_EQ(Nodes(args), c.second);
        EXPECT_EQ(args.brokerKind, c.first[1].rfind("nats://", 0) == 0 ? BROKER_NATS : BROKER_MQTT);
    }
}

TEST(BridgeArgs, WrongLinesSayWhat)
{
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--broker", "b", "--topic", "t"}, "no --relay given"},
        {{"--relay", "r", "--topic", "t"}, "no --broker given"},
        {{"--relay", "r", "--broker", "b"}, "no --topic given"},
        {{"--relay", "r", "--broker", "b:70000", "--topic", "t"}, "bad port '70000' (1 to 65535)"},
        {{"--relay", "r", "--broker", "a,b:0", "--topic", "t"}, "bad port '0' (1 to 65535)"},
        {{"--relay", "r", "--broker", "a,,b", "--topic", "t"}, "no host in ''"},
        {{"--relay", "r", "--broker", "a,", "--topic", "t"}, "no host in ''"},
        {{"--relay", "r", "--broker", "amqp://a", "--topic", "t"},
         "the broker's scheme must be mqtt:// or nats://, not 'amqp://'"},
        {{"--relay", "r", "--broker", "nats://a,mqtt://b", "--topic", "t"},
         "the broker's nodes must all speak MQTT or all NATS"},
        {{"--relay", "r", "--broker", "a,nats://b", "--topic", "t"},
         "the broker's nodes must all speak MQTT or all NATS"},
        {{"--relay", ":7777", "--broker", "b", "--topic", "t"}, "no host in ':7777'"},
        {{"--relay", "r", "--broker", "b", "--topic", "room/+"}, "TOPIC must not hold the wildcards + or #"},
        {{"--relay", "r", "--broker", "b", "--topic", "$SYS/room"},
         "TOPIC must not begin with $ (the broker's own)"},
        {{"--relay", "r", "--broker", "b", "--topic", std::string(1025, 't')},
         "TOPIC must not be longer than 1024 bytes"},
        {{"--relay", "r", "--broker", "b", "--topic", "room\x7f"},
         "TOPIC must be UTF-8 without control characters"},
        {{"--relay", "r", "--broker", "b", "--topic", "r\xc3"},
         "TOPIC must be UTF-8 without control characters"},
        {{"--relay", "r", "--broker", "b", "--topic"}, "--topic needs a TOPIC"},
        {{"--relay=", "--broker", "b", "--topic", "t"}, "--relay needs a HOST[:PORT]"},
        {{"--relays", "r"}, "unknown option '--relays'"},
    };
    for (const auto& c : cases) {
        // New for each row, because --broker adds to the nodes already there.
        BridgeArgs args;
        EXPECT_EQ(Parse(c.first, &args), COMMAND_LINE_WRONG) << c.second;
        EXPECT_EQ(args.error, c.second);
    }
}

// The first of --name, --user and the host's name that is not empty is used. If it is unfit the
// choice fails instead of trying the next, so a site never runs under a name its operator did not
// expect. A / would split the name into two topic levels, and + and # are wildcards.
TEST(BridgeArgs, TheSiteNameIsOneTopicLevel)
{
    struct Case {
        const char* name;
        const char* user;
        const char* host;
        const char* site; /* null: refused, with the error */
        const char* error;
    } cases[] = {
        {"north", "site-n", "box", "north", ""},
        {"", "site-n", "box", "site-n", ""},
        {"", "", "box.example.org", "box.example.org", ""},
        {"Zürich Nord", "", "box", "Zürich Nord", ""},
        {"a/b", "", "box", nullptr, "the site's name (--name) holds + # or /: give one with --name"},
        {"+", "", "box", nullptr, "the site's name (--name) holds + # or /: give one with --name"},
        {"", "site#1", "box", nullptr,
         "the site's name (the --user name) holds + # or /: give one with --name"},
        {"", "", "", nullptr, "the site's name (the host's name) is empty: give one with --name"},
        {"tab\there", "", "box", nullptr,
         "the site's name (--name) is not UTF-8 without control characters: give one with --name"},
        {"\xff", "", "box", nullptr,
         "the site's name (--name) is not UTF-8 without control characters: give one with --name"},
    };
    for (const Case& c : cases) {
        BridgeArgs args;
        args.site = c.name;
        args.user = c.user;
        std::string site, error;
        EXPECT_EQ(ChooseSiteName(args, c.host, &site, &error), c.site != nullptr) << c.name;
        // Compares the site when one was chosen and otherwise the message, which also names the
        // source of the refused name.
        EXPECT_EQ(c.site != nullptr ? site : error, c.site != nullptr ? c.site : c.error) << c.name;
    }
    BridgeArgs args;
    std::string site, error;
    // Exactly at the limit is accepted; the one byte added below is refused.
    args.site = std::string(SITE_NAME_LIMIT, 's');
    EXPECT_TRUE(ChooseSiteName(args, "box", &site, &error));
    args.site += "s";
    EXPECT_FALSE(ChooseSiteName(args, "box", &site, &error));
    EXPECT_EQ(error, "the site's name (--name) is longer than 64 bytes: give one with --name");
}

/* Writes text to a file of that name in the tests' folder; its path, "" when it cannot be written. */
static std::string WriteFile(const char* name, const char* text)
{
    // Nothing is put between the two, so TempDir's answer has to end in a separator.
    std::string path = ::testing::TempDir() + name;
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        return "";
    std::fputs(text, file);
    std::fclose(file);
    return path;
}

TEST(BridgeArgs, APasswordFileOthersCanReadIsWarnedOf)
{
    std::string path = WriteFile("bridge-password-mode", "s3cret\n");
    ASSERT_NE(path, "");
    BridgeArgs args;
    args.user = "north";
    args.passwordFile = path;
    // Each mode with the spelling the warning should use, "" for no warning. Any permission for
    // group or others is enough: 0620 lets the group write but not read, and is still reported.
    const std::pair<mode_t, const char*> cases[] = {
        {0600, ""}, {0400, ""}, {0640, "0640"}, {0604, "0604"}, {0620, "0620"}};
    for (const auto& c : cases) {
        // Set explicitly, because the mode fopen gives a new file depends on the umask.
        chmod(path.c_str(), c.first);
        std::string password, warning, error;
        // An open file is only warned of; the password is still loaded and the call succeeds.
        EXPECT_TRUE(LoadBrokerPassword(args, nullptr, &password, &warning, &error));
        EXPECT_EQ(password, "s3cret");
        std::string expected = "the password file " + path + " is open to others than its owner (mode " +
                               c.second + "): keep it at 0600 (chmod 600 " + path + ")";
        EXPECT_EQ(warning, *c.second == '\0' ? "" : expected) << c.first;
    }
    std::remove(path.c_str());
}

TEST(BridgeArgs, ThePasswordComesFromItsFileOrTheEnvironmentAndNeedsAUser)
{
    // The \r before the line end must go as well, or a file saved with Windows line ends would
    // give a password the broker refuses.
    std::string path = WriteFile("bridge-password", "s3cret\r\nsecond line\n");
    ASSERT_NE(path, "");
    BridgeArgs args;
    args.user = "north";
    std::string password, warning, error;
    args.passwordFile = path;
    EXPECT_TRUE(LoadBrokerPassword(args, "from-env", &password, &warning, &error));
    EXPECT_EQ(password, "s3cret") << "the file wins, its first line without the line end";
    args.passwordFile.clear();
    EXPECT_TRUE(LoadBrokerPassword(args, "from-env", &password, &warning, &error));
    EXPECT_EQ(password, "from-env");
    // Neither source is given: a user without a password is allowed, and the value left from the
    // call before is cleared.
    EXPECT_TRUE(LoadBrokerPassword(args, nullptr, &password, &warning, &error));
    EXPECT_EQ(password, "");
    args.user.clear();
    // The same password that was accepted above now fails, since only the user name was taken
    // away.
    EXPECT_FALSE(LoadBrokerPassword(args, "from-env", &password, &warning, &error));
    EXPECT_EQ(error, "a password needs --user");
    args.passwordFile = path + ".missing";
    EXPECT_FALSE(LoadBrokerPassword(args, nullptr, &password, &warning, &error));
    std::remove(path.c_str());
}
