// A fan-out's receivers on several threads; the thread that takes the last unit of a text
// stamps the time and wakes the sender's thread.
#include "receiver_pool.h"

#include <unistd.h>


namespace {

void Receive(ReceiverPool& pool, std::vector<Client*> group)
{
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
            while (TakeUnit(*ready[i], nullptr))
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

}  // namespace

void StartPool(ReceiverPool& pool, const std::vector<Client*>& receivers, size_t perThread)
{
    size_t threads = (receivers.size() + perThread - 1) / perThread;
    for (size_t t = 0; t < threads; t++) {
        std::vector<Client*> group;
        for (size_t i = t; i < receivers.size(); i += threads)
            group.push_back(receivers[i]);
        pool.threads.emplace_back(Receive, std::ref(pool), group);
    }
}

double PoolRoundTrip(ReceiverPool& pool, const Client& sender, long receivers, const std::string& text,
                     double timeout)
{
    std::unique_lock<std::mutex> lock(pool.mutex);
    pool.remaining = receivers;
    auto start = Clock::now();
    SendAtOnce(sender, text);
    if (!pool.done.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return pool.remaining <= 0; }))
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
