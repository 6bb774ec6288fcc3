// A fan-out's receivers on several threads; the thread that takes the last unit of a text
// stamps the time and wakes the sender's thread.
#include "receiver_pool.h"

#include <unistd.h>

#include <algorithm>

namespace {

// How many whole large texts c has received; those bytes leave c.in, and *got counts what has
// come of the next one.
long TakeLargeTexts(Client& c, size_t length, size_t* got)
{
    long texts = 0;
    for (char byte : c.in) {
        *got += byte == 'L';
        if (byte == '\0' && *got >= length) {
            texts++;
            *got = 0;
        }
    }
    c.in.clear();
    return texts;
}

void Receive(ReceiverPool& pool, std::vector<Client*> group, size_t largeText)
{
    std::vector<size_t> got(group.size(), 0);
    int poller = NewPoller();
    for (Client* c : group)
        Watch(poller, *c);
    Client* ready[64];
    for (;;) {
        int count = WaitReady(poller, 100, ready, 64);
        long units = 0;
        bool lost = false;
        for (int i = 0; i < count; i++) {
            lost |= !ready[i]->open;
            if (largeText) {
                size_t r = std::find(group.begin(), group.end(), ready[i]) - group.begin();
                units += TakeLargeTexts(*ready[i], largeText, &got[r]);
            }
            while (!largeText && TakeUnit(*ready[i], nullptr))
                units++;
        }
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.stop)
            break;
        pool.lost |= lost;
        pool.remaining -= units;
        if (units && pool.remaining <= 0) {
            pool.lastUnit = Clock::now();
            pool.done.notify_one();
        }
    }
    close(poller);
}

} // namespace

void StartPool(ReceiverPool& pool, const std::vector<Client*>& receivers, size_t perThread, size_t largeText)
{
    size_t threads = (receivers.size() + perThread - 1) / perThread;
    for (size_t t = 0; t < threads; t++) {
        std::vector<Client*> group;
        for (size_t i = t; i < receivers.size(); i += threads)
            group.push_back(receivers[i]);
        pool.threads.emplace_back(Receive, std::ref(pool), group, largeText);
    }
}

double PoolRoundTrip(ReceiverPool& pool, const Client& sender, long receivers, const std::string& text,
                     double timeout)
{
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.remaining = receivers;
    }
    // Without the lock while sending: the receivers take it as they read, and a large text
    // goes only as fast as they read.
    auto start = Clock::now();
    SendAll(sender, text);
    std::unique_lock<std::mutex> lock(pool.mutex);
    if (!pool.done.wait_for(lock, std::chrono::duration<double>(timeout),
                            [&] { return pool.remaining <= 0; }))
        return -1;
    if (pool.lost)
        Die("the server closed a connection");
    return std::chrono::duration<double>(pool.lastUnit - start).count();
}

void StopPool(ReceiverPool& pool)
{
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.stop = true;
    }
    for (std::thread& thread : pool.threads)
        thread.join();
}
