// The receivers of a fan-out spread over threads, each waiting on an epoll set of its own, so
// that reading every receiver's copy of a text (a system call each) does not make the load
// generator what is measured.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client.h"

struct ReceiverPool {
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable done; // signalled when the last receiver has taken its unit
    long remaining = 0;           // units still to be taken for the text in flight
    Clock::time_point lastUnit;   // when the last of them was taken
    bool stop = false;
    bool lost = false; // the server closed a receiver
};

// Starts threads that watch the given receivers, at most perThread receivers each. A receiver
// has a text once it has its NUL; with largeText, once it has largeText bytes of 'L' and then a
// NUL (a server may pass a large text on in several receives, each followed by a NUL).
void StartPool(ReceiverPool& pool, const std::vector<Client*>& receivers, size_t perThread,
               size_t largeText = 0);

// Sends text from sender and waits until every receiver has taken one text; the time from
// the send to the last unit, or -1 after timeout seconds (the pool is then of no further use).
double PoolRoundTrip(ReceiverPool& pool, const Client& sender, long receivers, const std::string& text,
                     double timeout);

void StopPool(ReceiverPool& pool);
