/*
 * The web load client's closed loop, which either of its clients drives: Beast on Asio threads, or
 * plain sockets on epoll threads. A client connects, reads and sends; the loop decides what is sent
 * when and times what arrives.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/* Connections are spread over at most this many threads, so that none of them is busy all the time. */
constexpr size_t MAX_THREADS = 4;

enum class Kind {
    RAW,        /* a TCP client of the relay: lines out, NUL-ended texts in */
    QUILLMOOT,  /* a browser of quillmoot-web: "NAME" LF "TEXT" out, one text per message in */
    WEBSOCKIFY, /* a browser of websockify: the relay's own bytes both ways, in binary messages */
};

struct Load;

/* A client's open connections: each one reads on a thread of the client's, until Stop. */
class Connections {
  public:
    virtual ~Connections() = default;
    /* Starts the threads that read every connection, into load->threads. */
    virtual void Start() = 0;
    /* Sends message from connection index, stores the time of the send in load->sentNs first and counts
       the send with Arrived (once it can no longer hold the round up); dies when it cannot be sent. */
    virtual void Send(size_t index, std::string message) = 0;
    /* Has the threads end soon (the caller joins them). */
    virtual void Stop() = 0;
};

struct Load {
    Kind kind;
    size_t count = 0; /* connections */
    std::unique_ptr<Connections> connections;
    std::vector<std::thread> threads; /* the client's, which read the connections */
    std::vector<std::string>
        partial;                   /* per connection, RAW and WEBSOCKIFY: a text its NUL has not ended yet */
    std::string expected;          /* the round's text, set before the round starts */
    std::atomic<long> round{0};    /* the round under way: connection round % count sends */
    std::atomic<long> awaiting{0}; /* what the round still waits for: receipts and the send */
    std::atomic<long long> sentNs{0};
    long end = 0;                /* the rounds of this phase end before this one */
    bool record = false;         /* the latencies of this phase are kept */
    std::vector<double> samples; /* seconds from a send until the next connection has the text */
    std::mutex lock;
    std::condition_variable ended;
    bool phaseOver = false;
};

/* Opens count connections of load->kind to 127.0.0.1:port (WebSocket handshakes done); dies on failure. */
std::unique_ptr<Connections> ConnectBeast(Load* load, unsigned short port, size_t count);
std::unique_ptr<Connections> ConnectPlain(Load* load, unsigned short port, size_t count);

inline long long NowNs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

/* Counts one thing the round waited for; the last one starts the next round or ends the phase. */
void Arrived(Load* load);

/* A whole text at connection index: checked against the round's, timed when index is the round's receiver. */
void TookText(Load* load, size_t index, const char* text, size_t size);

/* Cuts the NUL-ended texts out of what came on a byte stream, each without its line end. */
void SplitStream(Load* load, size_t index, const char* data, size_t size);
