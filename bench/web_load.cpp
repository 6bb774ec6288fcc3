/*
 * The web benchmark's load client: browsers of a gateway (quillmoot-web, or websockify's byte
 * stream) or raw TCP clients of the relay, on a few Asio threads. Closed loop: one connection sends
 * a text, and the next is sent once every other connection has it.
 *   web_load trips raw|quillmoot|websockify PORT N WARMUP COUNT PID   latency, the gateway's CPU per text
 *   web_load idle raw|quillmoot|websockify PORT N PID                 the gateway's memory per idle browser
 * N connections (at least 2); PID is the gateway's (its children are counted too), 0 for none.
 */
#include "proc_stats.h"
#include "report.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

/* Connections are spread over at most this many threads, so that none of them is busy all the time. */
constexpr size_t MAX_THREADS = 4;
/* A round that has not ended after this long has lost a text. */
constexpr std::chrono::seconds ROUND_TIMEOUT{10};

enum class Kind {
    RAW,        /* a TCP client of the relay: lines out, NUL-ended texts in */
    QUILLMOOT,  /* a browser of quillmoot-web: "NAME" LF "TEXT" out, one text per message in */
    WEBSOCKIFY, /* a browser of websockify: the relay's own bytes both ways, in binary messages */
};

struct Peer {
    explicit Peer(asio::io_context& io) : ws(io)
    {
    }
    websocket::stream<beast::tcp_stream> ws; /* RAW uses its TCP stream alone */
    beast::flat_buffer in;
    std::string partial; /* RAW, WEBSOCKIFY: the bytes of a text its NUL has not ended yet */
    std::string out;     /* being sent */
};

struct Load {
    Kind kind;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Peer>> peers;
    std::atomic<long> round{0};    /* the round under way: peers[round % N] sends */
    std::atomic<long> awaiting{0}; /* what the round still waits for: receipts and the send */
    std::atomic<long long> sentNs{0};
    long end = 0;                /* the rounds of this phase end before this one */
    bool record = false;         /* the latencies of this phase are kept */
    std::vector<double> samples; /* seconds from a send until the next peer has the text */
    std::mutex lock;
    std::condition_variable ended;
    bool phaseOver = false;
};

long long NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string TextOf(long round)
{
    return "text " + std::to_string(round);
}

void StartRound(Load* load, long round);

/* Counts one thing the round waited for; the last one starts the next round or ends the phase. */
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

/* A whole text at peer index: checked against the round's, timed when index is the round's receiver. */
void TookText(Load* load, size_t index, const std::string& text)
{
    long round = load->round.load();
    if (text != TextOf(round))
        Die(("a connection received \"" + text + "\" in round " + std::to_string(round)).c_str());
    if (load->record && index == (size_t)(round + 1) % load->peers.size())
        load->samples.push_back((NowNs() - load->sentNs.load()) * 1e-9);
    Arrived(load);
}

/* Cuts the NUL-ended texts out of what came, each without its line end. */
void SplitStream(Load* load, size_t index, const char* data, size_t size)
{
    std::string& partial = load->peers[index]->partial;
    for (const char* nul; (nul = (const char*)memchr(data, '\0', size)) != nullptr;) {
        partial.append(data, nul);
        if (!partial.empty() && partial.back() == '\n')
            partial.pop_back();
        TookText(load, index, partial);
        partial.clear();
        size -= nul + 1 - data;
        data = nul + 1;
    }
    partial.append(data, size);
}

/* Reads peer index until the connection ends, which ends the benchmark unless it is over. */
void Read(Load* load, size_t index)
{
    Peer& peer = *load->peers[index];
    auto onRead = [load, index](const beast::error_code& error, size_t size) {
        if (error == asio::error::operation_aborted)
            return;
        if (error)
            Die(("a connection ended: " + error.message()).c_str());
        beast::flat_buffer& in = load->peers[index]->in;
        if (load->kind == Kind::RAW)
            in.commit(size);
        auto data = in.data();
        if (load->kind == Kind::QUILLMOOT)
            TookText(load, index, beast::buffers_to_string(data));
        else
            SplitStream(load, index, (const char*)data.data(), data.size());
        in.consume(in.size());
        Read(load, index);
    };
    if (load->kind == Kind::RAW)
        peer.ws.next_layer().async_read_some(peer.in.prepare(65536), onRead);
    else
        peer.ws.async_read(peer.in, onRead);
}

/* Sends the round's text from its sender, on the sender's own thread. */
void StartRound(Load* load, long round)
{
    load->awaiting.store(load->peers.size()); /* every other peer's receipt, and the send's end */
    load->round.store(round);
    Peer& sender = *load->peers[round % load->peers.size()];
    asio::post(sender.ws.get_executor(), [load, &sender, round] {
        sender.out = load->kind == Kind::QUILLMOOT ? "\n" + TextOf(round) : TextOf(round) + "\n";
        auto sent = [load](const beast::error_code& error, size_t) {
            if (error)
                Die(("a send failed: " + error.message()).c_str());
            Arrived(load);
        };
        load->sentNs.store(NowNs());
        if (load->kind == Kind::RAW)
            asio::async_write(sender.ws.next_layer(), asio::buffer(sender.out), sent);
        else
            sender.ws.async_write(asio::buffer(sender.out), sent);
    });
}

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

/* Opens count connections of the load's kind to 127.0.0.1:port, spread over its threads' contexts. */
void ConnectAll(Load* load, unsigned short port, size_t count)
{
    for (size_t i = 0; i < std::min(count, MAX_THREADS); i++)
        load->contexts.push_back(std::make_unique<asio::io_context>(1));
    tcp::endpoint gateway(asio::ip::make_address_v4("127.0.0.1"), port);
    for (size_t i = 0; i < count; i++) {
        auto peer = std::make_unique<Peer>(*load->contexts[i % load->contexts.size()]);
        beast::error_code error;
        peer->ws.next_layer().connect(gateway, error);
        if (error)
            Die(("cannot connect to port " + std::to_string(port) + ": " + error.message()).c_str());
        peer->ws.next_layer().socket().set_option(tcp::no_delay(true));
        if (load->kind == Kind::WEBSOCKIFY)
            peer->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
                request.set(beast::http::field::sec_websocket_protocol, "binary");
            }));
        if (load->kind != Kind::RAW) {
            peer->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws", error);
            if (error)
                Die(("the WebSocket handshake failed: " + error.message()).c_str());
            peer->ws.binary(load->kind == Kind::WEBSOCKIFY);
        }
        load->peers.push_back(std::move(peer));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); /* the relay has taken them all */
}

void StartThreads(Load* load)
{
    for (size_t i = 0; i < load->peers.size(); i++)
        Read(load, i);
    for (auto& context : load->contexts)
        load->threads.emplace_back([io = context.get()] {
            auto busy = asio::make_work_guard(*io);
            io->run();
        });
}

void StopThreads(Load* load)
{
    for (auto& context : load->contexts)
        context->stop();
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
 * context switches per text that went through it (once in, and out to each other peer), this
 * client's own CPU per such text and how busy its busiest thread was.
 */
void Trips(Kind kind, unsigned short port, size_t count, long warmup, long texts, int pid)
{
    Load load;
    load.kind = kind;
    ConnectAll(&load, port, count);
    StartThreads(&load);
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
void Idle(Kind kind, unsigned short port, size_t count, int pid)
{
    long before = TreeResidentKiB(pid);
    Load load;
    load.kind = kind;
    ConnectAll(&load, port, count);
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

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    auto arg = [&](int i) {
        return argc > i ? atol(argv[i]) : 0;
    };
    if (mode == "trips" && argc == 8)
        Trips(KindOf(argv[2]), (unsigned short)arg(3), std::max(2L, arg(4)), arg(5), arg(6), (int)arg(7));
    else if (mode == "idle" && argc == 6)
        Idle(KindOf(argv[2]), (unsigned short)arg(3), std::max(1L, arg(4)), (int)arg(5));
    else
        Die("usage: web_load trips KIND PORT N WARMUP COUNT PID | idle KIND PORT N PID");
    return 0;
}
