// The relay's own parts, apart from any socket: the outbox that holds what a receiver has not taken.
#include "../../src/relay/relay.h" // first: the platform comes before the C library's headers

#include <gtest/gtest.h>

namespace {

TEST(Outbox, NothingPutLeavesAnEmptyOutboxEmptyAndBytesGoBehindIt)
{
    Outbox outbox = {};
    EXPECT_TRUE(PutInOutbox(&outbox, "", 0));
    EXPECT_EQ(outbox.length, 0);
    EXPECT_TRUE(PutInOutbox(&outbox, "ab", 2));
    EXPECT_TRUE(PutInOutbox(&outbox, "", 0));
    EXPECT_EQ(outbox.length, 2);
    EXPECT_EQ(std::string(outbox.data + outbox.start, 2), "ab");
    ReleaseOutbox(&outbox);
}

} // namespace
