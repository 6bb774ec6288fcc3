/*
 * The gateway's journal: one line per browser that comes and goes, on standard error. A thread of its
 * own writes them, so a terminal or pipe that stops reading holds up no browser; while it is stopped
 * the lines beyond a bound are dropped and counted. Without that thread, each line is written as it
 * comes, as far as standard error takes it at once.
 */
#include "log_line.h"
#include "os.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

using tcp = boost::asio::ip::tcp;

/* Lines waiting to be written, at most: a few minutes of busy comings and goings. */
constexpr size_t MAX_WAITING_LINES = 1000;
/* Without a writer thread, how often a flush looks again for room on standard error. */
constexpr std::chrono::milliseconds FLUSH_LOOK_TIME{10};

struct LogQueue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::string> lines; /* each with its line end */
    size_t dropped = 0;
    bool writerTried = false;
    bool writerStarted = false;
    bool writing = false; /* the writer holds a line it has not finished writing */
};

/* Never freed: the writer may still be in a write when the program ends. */
static LogQueue& logQueue = *new LogQueue;

/* Takes the front line off the queue, after a line on how many were dropped before it, if any. */
static std::string TakeLine()
{
    std::string text;
    if (logQueue.dropped > 0)
        text =
            "(" + std::to_string(logQueue.dropped) + " lines of this log were dropped: nobody read them)\n";
    logQueue.dropped = 0;
    text += logQueue.lines.front();
    logQueue.lines.pop_front();
    return text;
}

/* The writer thread: writes each line as it comes, and how many were dropped before it. */
static void WriteLines()
{
    for (;;) {
        std::unique_lock<std::mutex> hold(logQueue.lock);
        logQueue.ready.wait(hold, [] { return !logQueue.lines.empty(); });
        std::string text = TakeLine();
        logQueue.writing = true;
        hold.unlock();
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        hold.lock();
        logQueue.writing = false;
        logQueue.ready.notify_all();
    }
}

/*
 * Without a writer thread: writes on the caller's thread, under the lock, what standard error
 * takes at once. The rest waits for the next line or the flush.
 */
static void WriteWithoutWaiting()
{
    while (!logQueue.lines.empty()) {
        std::string text = TakeLine();
        size_t written = WriteStandardErrorNow(text.data(), text.size());
        if (written < text.size()) {
            logQueue.lines.push_front(text.substr(written));
            return;
        }
    }
}

/* Starts the writer, once; when its thread cannot be made, the journal says so first, once. */
static void StartWriter()
{
    if (logQueue.writerTried)
        return;
    logQueue.writerTried = true;
    try {
        std::thread(WriteLines).detach();
        logQueue.writerStarted = true;
    } catch (const std::system_error&) {
        logQueue.lines.push_back(
            "quillmoot-web: no thread for the journal's writer; its lines are written as "
            "they come\n");
    }
}

void FlushLog(std::chrono::milliseconds bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock<std::mutex> hold(logQueue.lock);
    if (logQueue.writerStarted) {
        logQueue.ready.wait_until(hold, deadline, [] { return logQueue.lines.empty() && !logQueue.writing; });
        return;
    }
    WriteWithoutWaiting();
    while (!logQueue.lines.empty() && std::chrono::steady_clock::now() < deadline) {
        hold.unlock();
        std::this_thread::sleep_for(FLUSH_LOOK_TIME);
        hold.lock();
        WriteWithoutWaiting();
    }
}

void LogLine(const std::string& line)
{
    std::lock_guard<std::mutex> hold(logQueue.lock);
    StartWriter();
    if (logQueue.lines.size() >= MAX_WAITING_LINES) {
        ++logQueue.dropped;
        return;
    }
    logQueue.lines.push_back(line + "\n");
    if (logQueue.writerStarted)
        logQueue.ready.notify_all();
    else
        WriteWithoutWaiting();
}

std::string PeerName(const boost::asio::ip::tcp::socket& socket)
{
    boost::system::error_code error;
    tcp::endpoint peer = socket.remote_endpoint(error);
    if (error)
        return "?";
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}
