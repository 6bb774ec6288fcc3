// The load generator: TCP clients on 127.0.0.1 that measure a relay server, closed-loop, so
// that each read of the server carries one text. Every text ends in one NUL, so a server that
// adds a NUL (Quillmoot) and one that relays bytes as they come (ncat --broker, the bare
// relay) deliver the same bytes. Each mode first runs unrecorded (the warm-up), then prints
// one line of name=value pairs. PIDS is the server's process ids, comma-separated.
//   loadgen fanout N WARMUP COUNT PIDS        one sender, N receivers, 64-byte texts: latency
//   loadgen throughput K WARMUP SECONDS PIDS  K senders paced by a witness: texts/s, server CPU
//   loadgen stuck WARMUP SECONDS 0|1          1 sender, 10 readers, and (1) one that never reads
//   loadgen idle SECONDS PIDS                 100 clients, nothing sent: server CPU and memory
//   loadgen large WARMUP COUNT THREADS PIDS   1 MiB texts to 10 receivers on THREADS threads: MB/s, server CPU
//   loadgen mixed WARMUP COUNT                texts of 5 B to 11 KB to 10 receivers, closed loop: latency
//   loadgen wakeup COUNT                      the machine's state: a wake-up and back between two threads
//   loadgen soak SECONDS PID                  100 clients churning; every unit checked
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "proc_stats.h"
#include "receiver_pool.h"
#include "report.h"
#include "soak.h"

namespace {

// A receiver thread reads this many sockets at most, so that none of them is busy all the time.
const size_t kReceiversPerThread = 12;

// Sends from sender to the pool's receivers, warmup texts unrecorded, then count recorded in
// samples; false once a text has not arrived within timeout seconds.
bool RoundTrips(ReceiverPool& pool, const Client& sender, long receivers, char fill, int warmup, int count,
                double timeout, std::vector<double>* samples)
{
    std::string text = Text(64, fill);
    for (int i = 0; i < warmup + count; i++) {
        double t = PoolRoundTrip(pool, sender, receivers, text, timeout);
        if (t < 0)
            return false;
        if (i >= warmup)
            samples->push_back(t);
    }
    return true;
}

// Connects a sender (the first), receivers, and the given number of extra clients that never
// read (the last); the receivers go into pool.
std::vector<Client> ConnectFanout(ReceiverPool& pool, int receivers, int extra, int lastRcvbuf)
{
    int poller = NewPoller();
    std::vector<Client> clients = ConnectAll(poller, 1 + receivers + extra, lastRcvbuf);
    close(poller);
    std::vector<Client*> group;
    for (int i = 1; i <= receivers; i++)
        group.push_back(&clients[i]);
    StartPool(pool, group, kReceiversPerThread);
    return clients;
}

// The CPU seconds of this thread and each of the pool's, in that order.
std::vector<double> ThreadsCpu(ReceiverPool& pool)
{
    std::vector<double> seconds{CallingThreadCpuSeconds()};
    for (std::thread& thread : pool.threads)
        seconds.push_back(ThreadCpuSeconds(thread));
    return seconds;
}

double BusiestThread(const std::vector<double>& before, const std::vector<double>& after)
{
    double busiest = 0;
    for (size_t t = 0; t < before.size(); t++)
        busiest = std::max(busiest, after[t] - before[t]);
    return busiest;
}

void Fanout(int receivers, int warmup, int count, const std::vector<int>& pids)
{
    ReceiverPool pool;
    std::vector<Client> clients = ConnectFanout(pool, receivers, 0, 0);
    std::vector<double> samples;
    if (!RoundTrips(pool, clients[0], receivers, 'f', warmup, 0, 10, &samples))
        Die("a text did not arrive within 10 s");
    Usage server = ServerUsage(pids);
    double own = OwnCpuSeconds();
    std::vector<double> threads = ThreadsCpu(pool);
    if (!RoundTrips(pool, clients[0], receivers, 'f', 0, count, 10, &samples))
        Die("a text did not arrive within 10 s");
    Usage after = ServerUsage(pids);
    printf("%s server_cpu_us_per_text=%.2f server_switches_per_text=%.3f client_cpu_us_per_text=%.2f "
           "client_busiest_thread_us_per_text=%.2f client_threads=%zu\n",
           LatencyReport(samples).c_str(), (after.cpuSeconds - server.cpuSeconds) * 1e6 / count,
           (double)(after.switches - server.switches) / count, (OwnCpuSeconds() - own) * 1e6 / count,
           BusiestThread(threads, ThreadsCpu(pool)) * 1e6 / count, pool.threads.size() + 1);
    StopPool(pool);
}

// Ten readers and one sender, with (withStuck) a twelfth client that never reads.
void Stuck(int warmup, double seconds, bool withStuck)
{
    ReceiverPool pool;
    std::vector<Client> clients = ConnectFanout(pool, 10, withStuck ? 1 : 0, withStuck ? 4096 : 0);
    std::vector<double> samples;
    bool stalled = !RoundTrips(pool, clients[0], 10, 's', warmup, 0, 5, &samples);
    for (auto start = Clock::now(); !stalled && Seconds(start) < seconds;)
        stalled = !RoundTrips(pool, clients[0], 10, 's', 0, 1, 5, &samples);
    printf("%s stalled=%d\n", LatencyReport(samples).c_str(), stalled ? 1 : 0);
    if (!stalled)
        StopPool(pool);
    exit(0); // a stalled pool's threads are left to the exit
}

// Closed-loop latency with texts of mixed sizes to ten receivers: a short text behind a long
// one is what Nagle's algorithm holds back until the peer's delayed acknowledgement.
void Mixed(int warmup, int count)
{
    const size_t sizes[] = {5, 11000, 64, 3000, 5, 700, 11000, 20};
    ReceiverPool pool;
    std::vector<Client> clients = ConnectFanout(pool, 10, 0, 0);
    std::vector<double> samples;
    for (int i = 0; i < warmup + count; i++) {
        double t = PoolRoundTrip(pool, clients[0], 10, Text(sizes[i % 8], 'm'), 10);
        if (t < 0)
            Die("a text did not arrive within 10 s");
        if (i >= warmup)
            samples.push_back(t);
    }
    long over = std::count_if(samples.begin(), samples.end(), [](double t) { return t > 0.010; });
    printf("%s over_10ms=%ld\n", LatencyReport(samples).c_str(), over);
    StopPool(pool);
}

std::string ThroughputText(size_t sender)
{
    std::string text = "T";
    text += std::to_string(sender);
    text += ':';
    return text + Text(60, 't');
}

// Reads what reaches a group of the throughput's clients (the senders, then the witness) and
// throws it away; the witness counts every text and has its sender send the next one.
void ReceiveThroughput(std::vector<Client>& clients, std::vector<size_t> group, std::atomic<long>& delivered,
                       const std::atomic<bool>& stop)
{
    size_t senders = clients.size() - 1;
    int poller = NewPoller();
    for (size_t r : group)
        Watch(poller, clients[r]);
    Client* ready[64];
    std::string unit;
    while (!stop) {
        int count = WaitReady(poller, 100, ready, 64);
        for (int i = 0; i < count; i++) {
            if (ready[i] != &clients.back()) {
                ready[i]->in.clear();
                continue;
            }
            while (TakeUnit(*ready[i], &unit)) {
                size_t from = strtoul(unit.c_str() + 1, nullptr, 10);
                if (from < senders) {
                    delivered++;
                    SendAll(clients[from], ThroughputText(from));
                }
            }
        }
    }
    close(poller);
}

// What throughput measures at one moment, so that two of them bound the recorded window.
struct Snapshot {
    long delivered;
    Clock::time_point at;
    Usage server;
    double own;
    std::vector<double> threads;
};

Snapshot Take(const std::atomic<long>& delivered, const std::vector<int>& pids,
              std::vector<std::thread>& threads)
{
    Snapshot s = {delivered, Clock::now(), ServerUsage(pids), OwnCpuSeconds(), {}};
    for (std::thread& t : threads)
        s.threads.push_back(ThreadCpuSeconds(t));
    return s;
}

// K senders, each with one text in flight. The witness has a thread of its own, and up to
// eight threads read the senders, so that the server, not the client, is what saturates.
void Throughput(int senders, double warmup, double seconds, const std::vector<int>& pids)
{
    int poller = NewPoller();
    std::vector<Client> clients = ConnectAll(poller, senders + 1);
    close(poller);
    std::atomic<long> delivered = 0;
    std::atomic<bool> stop = false;
    std::vector<std::thread> threads;
    threads.emplace_back(ReceiveThroughput, std::ref(clients), std::vector<size_t>{(size_t)senders},
                         std::ref(delivered), std::cref(stop));
    int readers = std::min(senders, 8);
    for (int t = 0; t < readers; t++) {
        std::vector<size_t> group;
        for (int i = t; i < senders; i += readers)
            group.push_back(i);
        threads.emplace_back(ReceiveThroughput, std::ref(clients), group, std::ref(delivered),
                             std::cref(stop));
    }
    for (int i = 0; i < senders; i++)
        SendAll(clients[i], ThroughputText(i));
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    Snapshot a = Take(delivered, pids, threads);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Snapshot b = Take(delivered, pids, threads);
    stop = true;
    for (std::thread& t : threads)
        t.join();
    double elapsed = std::chrono::duration<double>(b.at - a.at).count();
    double cpu = b.server.cpuSeconds - a.server.cpuSeconds;
    long texts = b.delivered - a.delivered;
    printf("texts_per_s=%.0f cpu_s_per_1000=%.4f server_cores=%.3f server_switches_per_text=%.3f "
           "client_cores=%.3f client_busiest_thread=%.3f client_threads=%zu\n",
           texts / elapsed, texts ? cpu * 1000 / texts : 0, cpu / elapsed,
           texts ? (double)(b.server.switches - a.server.switches) / texts : 0, (b.own - a.own) / elapsed,
           BusiestThread(a.threads, b.threads) / elapsed, threads.size());
}

void Idle(double seconds, const std::vector<int>& pids)
{
    int poller = NewPoller();
    std::vector<Client> clients = ConnectAll(poller, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double cpu = ServerUsage(pids).cpuSeconds;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    printf("idle_cpu_s=%.3f rss_kib=%ld\n", ServerUsage(pids).cpuSeconds - cpu,
           pids.empty() ? 0 : ResidentKiB(pids[0]));
}

// One sender and ten receivers on the given number of threads: one thread reading all ten is
// what limits a 1 MiB text, five (two receivers each) leave the server the limit.
void Large(int warmup, int count, int threads, const std::vector<int>& pids)
{
    std::string text = Text(1 << 20, 'L');
    int poller = NewPoller();
    std::vector<Client> clients = ConnectAll(poller, 11);
    close(poller);
    std::vector<Client*> receivers;
    for (size_t i = 1; i < clients.size(); i++)
        receivers.push_back(&clients[i]);
    ReceiverPool pool;
    StartPool(pool, receivers, (receivers.size() + threads - 1) / std::max(threads, 1), text.size() - 1);
    auto texts = [&](int n) {
        for (int i = 0; i < n; i++)
            if (PoolRoundTrip(pool, clients[0], 10, text, 60) < 0)
                Die("a large text did not arrive within 60 s");
    };
    texts(warmup);
    Usage server = ServerUsage(pids);
    double own = OwnCpuSeconds();
    auto start = Clock::now();
    texts(count);
    double elapsed = Seconds(start);
    Usage after = ServerUsage(pids);
    printf(
        "mb_per_s=%.1f texts_per_s=%.2f server_cpu_us_per_text=%.1f client_cores=%.3f client_threads=%zu\n",
        count * (text.size() - 1) * 10.0 / elapsed / 1e6, count / elapsed,
        (after.cpuSeconds - server.cpuSeconds) * 1e6 / count, (OwnCpuSeconds() - own) / elapsed,
        pool.threads.size());
    StopPool(pool);
}

// The machine's state: the median time for a thread to wake another through a pipe and be
// woken back, which a loaded shared VM makes several times longer than a quiet one.
void Wakeup(int count)
{
    int there[2], back[2];
    if (pipe(there) != 0 || pipe(back) != 0)
        Die("cannot make a pipe");
    std::thread echo([&] {
        char byte;
        for (int i = 0; i < count; i++)
            if (read(there[0], &byte, 1) != 1 || write(back[1], &byte, 1) != 1)
                Die("the echo thread lost its pipe");
    });
    std::vector<double> samples;
    for (int i = 0; i < count; i++) {
        char byte = 'w';
        auto start = Clock::now();
        if (write(there[1], &byte, 1) != 1 || read(back[0], &byte, 1) != 1)
            Die("the pipe failed");
        samples.push_back(Seconds(start));
    }
    echo.join();
    std::sort(samples.begin(), samples.end());
    printf("wakeup_round_trip_us=%.1f\n", samples[samples.size() / 2] * 1e6);
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argc > 1 ? argv[1] : "";
    auto arg = [&](int i, double otherwise) {
        return argc > i ? atof(argv[i]) : otherwise;
    };
    auto pids = [&](int i) {
        return ParsePids(argc > i ? argv[i] : nullptr);
    };
    if (mode == "fanout")
        Fanout((int)arg(2, 10), (int)arg(3, 500), (int)arg(4, 10000), pids(5));
    else if (mode == "throughput")
        Throughput((int)arg(2, 4), arg(3, 1), arg(4, 5), pids(5));
    else if (mode == "stuck")
        Stuck((int)arg(2, 500), arg(3, 60), arg(4, 1) != 0);
    else if (mode == "idle")
        Idle(arg(2, 10), pids(3));
    else if (mode == "large")
        Large((int)arg(2, 2), (int)arg(3, 20), (int)arg(4, 5), pids(5));
    else if (mode == "mixed")
        Mixed((int)arg(2, 100), (int)arg(3, 600));
    else if (mode == "wakeup")
        Wakeup((int)arg(2, 2000));
    else if (mode == "soak")
        Soak(arg(2, 600), (int)arg(3, 0));
    else
        Die("usage: loadgen fanout|throughput|stuck|idle|large|mixed|wakeup|soak ...");
    return 0;
}
