/*
 * The web benchmark's load client: browsers of a gateway (quillmoot-web, or websockify's byte
 * stream) or raw TCP clients of the relay, on a few threads. Closed loop: one connection sends a
 * text, and the next is sent once every other connection has it.
 *   web_load trips raw|quillmoot|websockify PORT N WARMUP COUNT PID [plain|beast]
 *       latency, the gateway's CPU per text, the client's own
 *   web_load idle raw|quillmoot|websockify PORT N PID [plain|beast]
 *       the gateway's memory per idle browser
 * N connections (at least 2); PID is the gateway's (its children are counted too), 0 for none. The
 * client is plain sockets on epoll threads (web_plain.cpp) unless beast is named (web_beast.cpp).
 */
#include "web_load.h"
#include "proc_stats.h"
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using Clock = std::chrono::steady_clock;

namespace {

/* A round that has not ended after this long has lost a text. */
constexpr std::chrono::seconds ROUND_TIMEOUT{10};

std::string TextOf(long round)
{
    return "text " + std::to_string(round);
}

/* Has the round's sender send its text; the round's text is set before any connection can have it. */
void StartRound(Load* load, long round)
{
    load->expected = TextOf(round);
    load->awaiting.store(load->count); /* every other connection's receipt, and the send's end */
    load->round.store(round);
    std::string message = load->kind == Kind::QUILLMOOT ? "\n" + load->expected : load->expected + "\n";
    load->connections->Send(round % load->count, std::move(message));
}

} // namespace

void Arrived(Load* load)
{
    if (load->awaiting.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    long next = load->round.load() + 1;
    if (next < load->end) {
        StartRound(load, next);
        return;
    }
    std::lock_guard<std::mutex> hold(load->lock);
    load->phaseOver = true;
    load->ended.notify_all();
}

void TookText(Load* load, size_t index, const char* text, size_t size)
{
    long round = load->round.load();
    if (size != load->expected.size() || memcmp(text, load->expected.data(), size) != 0)
        Die(("a connection received \"" + std::string(text, size) + "\" in round " + std::to_string(round))
                .c_str());
    if (load->record && index == (size_t)(round + 1) % load->count)
        load->samples.push_back((NowNs() - load->sentNs.load()) * 1e-9);
    Arrived(load);
}

void SplitStream(Load* load, size_t index, const char* data, size_t size)
{
    std::string& partial = load->partial[index];
    for (const char* nul; (nul = (const char*)memchr(data, '\0', size)) != nullptr;) {
        partial.append(data, nul);
        if (!partial.empty() && partial.back() == '\n')
            partial.pop_back();
        TookText(load, index, partial.data(), partial.size());
        partial.clear();
        size -= nul + 1 - data;
        data = nul + 1;
    }
    partial.append(data, size);
}

namespace {

/* Runs rounds first to first + count - 1; dies when one of them does not end in time. */
void RunPhase(Load* load, long first, long count, bool record)
{
    if (count <= 0)
        return;
    load->end = first + count;
    load->record = record;
    load->phaseOver = false;
    StartRound(load, first);
    std::unique_lock<std::mutex> hold(load->lock);
    for (long seen = -1; !load->phaseOver; seen = load->round.load())
        if (!load->ended.wait_for(hold, ROUND_TIMEOUT, [load] { return load->phaseOver; }) &&
            load->round.load() == seen)
            Die("a text did not arrive within 10 s");
}

/* Opens count connections of the kind with the client named, and gives each its own partial text. */
void ConnectAll(Load* load, bool beast, unsigned short port, size_t count)
{
    load->count = count;
    load->partial.resize(count);
    load->connections = beast ? ConnectBeast(load, port, count) : ConnectPlain(load, port, count);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); /* the relay has taken them all */
}

void StopThreads(Load* load)
{
    load->connections->Stop();
    for (std::thread& thread : load->threads)
        thread.join();
}

/* The most CPU seconds any one of the load's threads has used so far. */
std::vector<double> ThreadsCpu(Load* load)
{
    std::vector<double> seconds;
    for (std::thread& thread : load->threads)
        seconds.push_back(ThreadCpuSeconds(thread));
    return seconds;
}

double BusiestShare(const std::vector<double>& before, const std::vector<double>& after, double wall)
{
    double busiest = 0;
    for (size_t t = 0; t < before.size(); t++)
        busiest = std::max(busiest, after[t] - before[t]);
    return busiest / wall;
}

/* CPU seconds all of the load's threads used between two readings of ThreadsCpu. */
double TotalSpent(const std::vector<double>& before, const std::vector<double>& after)
{
    double spent = 0;
    for (size_t t = 0; t < before.size(); t++)
        spent += after[t] - before[t];
    return spent;
}

/*
 * Round trips: warmup unrecorded, then count recorded. Prints their latency, the gateway's CPU and
 * context switches per text that went through it (once in, and out to each other connection), this
 * client's own CPU per such text and how busy its busiest thread was.
 */
void Trips(Kind kind, bool beast, unsigned short port, size_t count, long warmup, long texts, int pid)
{
    Load load;
    load.kind = kind;
    ConnectAll(&load, beast, port, count);
    load.connections->Start();
    RunPhase(&load, 0, warmup, false);
    std::vector<int> gateway = pid > 0 ? ProcessTree(pid) : std::vector<int>{};
    Usage before = ServerUsage(gateway);
    std::vector<double> threadsBefore = ThreadsCpu(&load);
    Clock::time_point began = Clock::now();
    RunPhase(&load, warmup, texts, true);
    double wall = std::chrono::duration<double>(Clock::now() - began).count();
    Usage after = ServerUsage(gateway);
    std::vector<double> threadsAfter = ThreadsCpu(&load);
    double through = (double)texts * count;
    printf("%s gateway_cpu_us_per_text=%.2f gateway_switches_per_text=%.3f client_cpu_us_per_text=%.2f "
           "client_busiest_thread=%.2f client_threads=%zu\n",
           LatencyReport(load.samples).c_str(), (after.cpuSeconds - before.cpuSeconds) * 1e6 / through,
           (after.switches - before.switches) / through,
           TotalSpent(threadsBefore, threadsAfter) * 1e6 / through,
           BusiestShare(threadsBefore, threadsAfter, wall), load.threads.size());
    StopThreads(&load);
}

long TreeResidentKiB(int pid)
{
    long total = 0;
    for (int member : ProcessTree(pid))
        total += ResidentKiB(member);
    return total;
}

/* Connects count idle browsers and prints how much the gateway's resident memory grew per browser. */
void Idle(Kind kind, bool beast, unsigned short port, size_t count, int pid)
{
    long before = TreeResidentKiB(pid);
    Load load;
    load.kind = kind;
    ConnectAll(&load, beast, port, count);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    printf("idle_kib_per_browser=%.1f\n", (double)(TreeResidentKiB(pid) - before) / count);
}

Kind KindOf(const std::string& name)
{
    if (name == "raw")
        return Kind::RAW;
    if (name == "quillmoot")
        return Kind::QUILLMOOT;
    if (name == "websockify")
        return Kind::WEBSOCKIFY;
    Die("the kind is raw, quillmoot or websockify");
}

/* True for the Beast client, false for the plain one (the default); dies on another name. */
bool IsBeast(int argc, char** argv, int at)
{
    std::string name = argc > at ? argv[at] : "plain";
    if (name != "plain" && name != "beast")
        Die("the client is plain or beast");
    return name == "beast";
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    auto arg = [&](int i) {
        return argc > i ? atol(argv[i]) : 0;
    };
    if (mode == "trips" && (argc == 8 || argc == 9))
        Trips(KindOf(argv[2]), IsBeast(argc, argv, 8), (unsigned short)arg(3), std::max(2L, arg(4)), arg(5),
              arg(6), (int)arg(7));
    else if (mode == "idle" && (argc == 6 || argc == 7))
        Idle(KindOf(argv[2]), IsBeast(argc, argv, 6), (unsigned short)arg(3), std::max(1L, arg(4)),
             (int)arg(5));
    else
        Die("usage: web_load trips KIND PORT N WARMUP COUNT PID [CLIENT] | idle KIND PORT N PID [CLIENT]");
    return 0;
}
