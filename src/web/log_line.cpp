/*
 * The gateway's journal: one line per browser that comes and goes, on standard error. A thread of its
 * own writes them, so a terminal or pipe that stops reading holds up no browser; while it is stopped
 * the lines beyond a bound are dropped and counted.
 */
#include "gateway.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

/* Lines waiting to be written, at most: a few minutes of busy comings and goings. */
constexpr size_t MAX_WAITING_LINES = 1000;

struct LogQueue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::string> lines;
    size_t dropped = 0;
    bool writerStarted = false;
    bool writing = false; /* the writer holds a line it has not finished writing */
};

/* Never freed: the writer may still be in a write when the program ends. */
static LogQueue& logQueue = *new LogQueue;

/* The writer thread: writes each line as it comes, and how many were dropped before it. */
static void WriteLines()
{
    for (;;) {
        std::unique_lock<std::mutex> hold(logQueue.lock);
        logQueue.ready.wait(hold, [] { return !logQueue.lines.empty(); });
        std::string line = std::move(logQueue.lines.front());
        logQueue.lines.pop_front();
        size_t dropped = logQueue.dropped;
        logQueue.dropped = 0;
        logQueue.writing = true;
        hold.unlock();
        if (dropped > 0)
            std::fprintf(stderr, "(%zu lines of this log were dropped: nobody read them)\n", dropped);
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        hold.lock();
        logQueue.writing = false;
        logQueue.ready.notify_all();
    }
}

void FlushLog(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> hold(logQueue.lock);
    logQueue.ready.wait_for(hold, bound, [] { return logQueue.lines.empty() && !logQueue.writing; });
}

void LogLine(const std::string& line)
{
    std::lock_guard<std::mutex> hold(logQueue.lock);
    if (!logQueue.writerStarted) {
        std::thread(WriteLines).detach();
        logQueue.writerStarted = true;
    }
    if (logQueue.lines.size() >= MAX_WAITING_LINES) {
        ++logQueue.dropped;
        return;
    }
    logQueue.lines.push_back(line);
    logQueue.ready.notify_all();
}

std::string PeerName(const tcp::socket& socket)
{
    boost::system::error_code error;
    tcp::endpoint peer = socket.remote_endpoint(error);
    if (error)
        return "?";
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}
