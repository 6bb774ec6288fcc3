// The relay's own parts, apart from the loop: the outbox that holds what a receiver has not taken,
// held to a plain string of the same bytes while a real socket takes them a part at a time.
#include "../../src/relay/relay.h" // first: the platform comes before the C library's headers

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "host_descriptors.h"
#include "loopback.h"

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

// What the ring holds, in order, read across its wrap.
std::string Waiting(const Outbox& outbox)
{
    int first = std::min(outbox.length, outbox.capacity - outbox.start);
    return std::string(outbox.data + outbox.start, first) + std::string(outbox.data, outbox.length - first);
}

// A served connection whose ends hold little (small socket buffers), non-blocking at both ends,
// so that a flush is often taken only in part.
struct SlowReader {
    SOCKET listener = INVALID_SOCKET, peer = INVALID_SOCKET, served = INVALID_SOCKET;

    explicit SlowReader(u_short port)
    {
        WSADATA data;
        EXPECT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = 0x0100007f; // 127.0.0.1 in network order
        if (bind(listener, (sockaddr*)&addr, sizeof addr) == SOCKET_ERROR ||
            listen(listener, 1) == SOCKET_ERROR)
            return;
        peer = (SOCKET)ConnectLoopback(port, 4096);
        served = accept(listener, NULL, NULL);
        HostSendBuffer((int)served, 4096);
        u_long on = 1;
        ioctlsocket(served, FIONBIO, &on);
        ioctlsocket(peer, FIONBIO, &on);
    }
    ~SlowReader()
    {
        for (SOCKET s : {listener, peer, served})
            closesocket(s);
    }
    // Whether the served end may be sent to now: a flush then takes something, or the peer is gone.
    bool Writable()
    {
        fd_set write;
        FD_ZERO(&write);
        FD_SET(served, &write);
        timeval now = {0, 0};
        return select(0, NULL, &write, NULL, &now) == 1;
    }
    // Sends to the served end until it takes nothing more.
    void Fill()
    {
        static char filler[65536];
        while (send(served, filler, sizeof filler, 0) != SOCKET_ERROR) {
        }
    }
    // Reads up to most bytes the peer has been sent, at the end of read; how many it read.
    size_t Read(std::string* read, size_t most)
    {
        char buffer[65536];
        size_t got = 0;
        while (got < most) {
            int n = recv(peer, buffer, (int)std::min(sizeof buffer, most - got), 0);
            if (n <= 0)
                break;
            read->append(buffer, n);
            got += n;
        }
        return got;
    }
};

// The outbox and a plain string of the bytes it should hold, with the bytes its socket took
// that the peer has yet to read, each step checked against them.
struct OutboxModel {
    SlowReader reader{7782};
    Outbox outbox = {};
    std::string waiting, inFlight; // waiting's bytes from head on are the ring's
    size_t head = 0;
    int wrapped = 0, partial = 0, grown = 0, refused = 0;
    uint64_t serial = 0;

    ~OutboxModel()
    {
        ReleaseOutbox(&outbox);
    }

    size_t Held() const
    {
        return waiting.size() - head;
    }
    // Bytes that do not repeat within the ring's bound, made once: taken from here, each put's
    // bytes are unlike those near them.
    static const std::string& Noise()
    {
        static const std::string noise = [] {
            std::string made(2 * OUTBOX_LIMIT + RECV_BUF_SIZE, '\0');
            std::mt19937_64 random(1);
            for (char& c : made)
                c = (char)(random() >> 56);
            return made;
        }();
        return noise;
    }
    // Puts length bytes, none like those before it nearby, so that a byte out of place shows.
    void Put(int length)
    {
        const char* bytes = Noise().data() + serial % (Noise().size() - length);
        serial += length;
        int capacity = outbox.capacity;
        bool fits = Held() + length <= OUTBOX_LIMIT;
        ASSERT_EQ(PutInOutbox(&outbox, bytes, length), fits);
        if (fits)
            waiting.append(bytes, length);
        refused += !fits;
        grown += outbox.capacity > capacity && capacity > 0;
    }
    void Flush()
    {
        if (outbox.length == 0 || !reader.Writable())
            return;
        size_t before = Held();
        ASSERT_TRUE(FlushOutbox(&outbox, reader.served));
        size_t taken = before - outbox.length;
        partial += taken > 0 && taken < before;
        inFlight.append(waiting, head, taken);
        head += taken;
        if (head > waiting.size() / 2) { // the taken bytes go in halves, not on every flush
            waiting.erase(0, head);
            head = 0;
        }
    }
    // Reads up to most bytes at the peer; how many it read.
    size_t Read(size_t most)
    {
        std::string read;
        reader.Read(&read, most);
        EXPECT_TRUE(inFlight.compare(0, read.size(), read) == 0)
            << "the peer read other bytes, or out of order";
        inFlight.erase(0, read.size());
        return read.size();
    }
    // Flushes and reads until the peer has read everything put (10 s at most).
    void Drain()
    {
        for (int round = 0; round < 10000 && Held() + inFlight.size() > 0; round++) {
            Flush();
            if (Read(SIZE_MAX) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(Held() + inFlight.size(), 0u);
    }
    // The ring's shape each step, its bytes against the string whole when whole is set: every
    // byte is also held to the string when the peer reads it, and a compare of up to 2 MiB each
    // step would cost the sanitizers' builds a minute.
    void Check(bool whole)
    {
        wrapped += outbox.length > 0 && outbox.start + outbox.length > outbox.capacity;
        ASSERT_LE(outbox.capacity, OUTBOX_LIMIT);
        ASSERT_EQ(outbox.length, (int)Held());
        if (!whole)
            return;
        int first = std::min(outbox.length, outbox.capacity - outbox.start);
        ASSERT_TRUE(waiting.compare(head, first, outbox.data + outbox.start, first) == 0 &&
                    waiting.compare(head + first, std::string::npos, outbox.data, outbox.length - first) == 0)
            << "the ring holds other bytes than were put, or out of order";
    }
};

// Random puts (mostly short texts, some near the longest, some empty), flushes and reads, each
// checked against the plain string; now and then everything is drained, and the ring let go. The
// counts show the run reached what it is for: rings that wrap, flushes taken in part, growth,
// refusals at the bound.
TEST(Outbox, AModelOfPutsAndPartialFlushesAcrossTheWrapMatchesAPlainString)
{
    OutboxModel model;
    ASSERT_NE(model.reader.served, INVALID_SOCKET);
    std::mt19937 random(20261220);
    for (int step = 0; step < 3000 && !HasFatalFailure(); step++) {
        SCOPED_TRACE(step);
        int kind = (int)(random() % 1000);
        int grownBefore = model.grown;
        if (kind < 50)
            model.Put((int)(random() % (RECV_BUF_SIZE + 2)));
        else if (kind < 500)
            model.Put((int)(random() % 700));
        else if (kind < 750)
            model.Flush();
        else if (kind < 985)
            model.Read(random() % 20000);
        else {
            model.Drain();
            EXPECT_TRUE(model.outbox.data == nullptr || model.outbox.capacity <= OUTBOX_KEPT)
                << "a large ring, emptied, is let go";
        }
        model.Check(step % 8 == 0 || model.grown > grownBefore);
    }
    model.Drain();
    EXPECT_GT(model.wrapped, 100);
    EXPECT_GT(model.partial, 100);
    EXPECT_GT(model.grown, 20);
    EXPECT_GT(model.refused, 20);
}

// A ring filled to the bound across its wrap takes no byte more, and gives back what it held.
TEST(Outbox, AWrappedRingFilledToTheBoundRefusesAByteMoreAndKeepsItsBytes)
{
    SlowReader reader(7783);
    ASSERT_NE(reader.served, INVALID_SOCKET);
    reader.Fill();
    Outbox outbox = {};
    std::string waiting(OUTBOX_LIMIT, '\0');
    for (size_t i = 0; i < waiting.size(); i++)
        waiting[i] = (char)(i * 7 + i / 251);
    ASSERT_TRUE(PutInOutbox(&outbox, waiting.data(), OUTBOX_LIMIT));
    EXPECT_EQ(outbox.capacity, OUTBOX_LIMIT);
    EXPECT_FALSE(PutInOutbox(&outbox, "x", 1));
    // the peer reads a little at a time until the socket takes part of the ring (10 s at most)
    std::string read;
    for (int round = 0; round < 10000 && outbox.length == OUTBOX_LIMIT; round++) {
        reader.Read(&read, 4096);
        if (reader.Writable())
            ASSERT_TRUE(FlushOutbox(&outbox, reader.served));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int taken = OUTBOX_LIMIT - outbox.length;
    ASSERT_GT(taken, 0) << "the socket took nothing";
    ASSERT_LT(taken, OUTBOX_LIMIT / 2) << "the socket took more than a part";
    EXPECT_FALSE(PutInOutbox(&outbox, waiting.data(), taken + 1));
    ASSERT_TRUE(PutInOutbox(&outbox, waiting.data(), taken)) << "room for exactly what was taken";
    EXPECT_GT(outbox.start + outbox.length, outbox.capacity) << "the ring wraps";
    EXPECT_FALSE(PutInOutbox(&outbox, "x", 1));
    EXPECT_EQ(Waiting(outbox), waiting.substr(taken) + waiting.substr(0, taken));
    ReleaseOutbox(&outbox);
}

} // namespace
