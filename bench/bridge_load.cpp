// The bridge benchmark's clients: raw TCP clients of the sites' relays, on sockets the caller has
// connected in the sites' network namespaces and hands over as descriptors. Each socket has a
// thread of its own and reads or writes in large blocks, so that a line costs the client a small
// part of what it costs a bridge. PIDS is the bridges' process ids, comma-separated.
//   bridge_load flood SECONDS SIZE RATE PIDS SEND_FD READ_FD...
//       sends SIZE-byte lines on SEND_FD for SECONDS as fast as the first reader takes them from
//       its relay (never more than WINDOW bytes ahead of it), and with RATE not 0 at most RATE
//       megabytes a second, while every READ_FD is read until
//       nothing has come for a second; per reader, the lines that came (counted by their 'x'
//       bytes, which survive a relay's read boundaries) and the megabytes per second while the
//       sender sent. A sender that did not wait would have the relay drop every reader, a plain
//       one too: the relay reads it faster than it can pass the texts on, and holds at most
//       2 MiB for a receiver beyond what its socket takes.
//   bridge_load trips COUNT IN_FLIGHT SEND_FD READ_FD
//       closed loop, IN_FLIGHT lines unanswered at a time: the time from each line's send on
//       SEND_FD until READ_FD has it
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "proc_stats.h"
#include "report.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes all of bytes; false once the socket has failed.
bool WriteAll(int fd, const char* bytes, size_t length)
{
    while (length > 0) {
        ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes += sent;
        length -= (size_t)sent;
    }
    return true;
}

// Lines of size bytes (size - 1 'x' and a LF), as many as make about 64 KiB.
std::string Lines(size_t size)
{
    std::string line(size - 1, 'x');
    line += '\n';
    std::string lines;
    while (lines.size() + size <= 65536)
        lines += line;
    return lines;
}

// How far the sender may be ahead of the first reader: half of what the relay holds for a receiver.
const long WINDOW = 1 << 20;

struct Reader {
    int fd;
    std::atomic<long> xs = 0; // 'x' bytes received in all
    long xsWhileSent = 0;     // of them, those received while the sender sent
    std::atomic<bool> failed = false;
};

// Reads until nothing has come for a second after the sender is done (or the socket ends).
void Read(Reader* reader, const std::atomic<bool>* sending)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        pollfd ready = {reader->fd, POLLIN, 0};
        if (poll(&ready, 1, 1000) == 0) {
            if (!*sending)
                return;
            continue;
        }
        ssize_t got = recv(reader->fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            reader->failed = true;
            return;
        }
        long xs = std::count(buffer.data(), buffer.data() + got, 'x');
        reader->xs += xs;
        if (*sending)
            reader->xsWhileSent += xs;
    }
}

void Flood(double seconds, size_t size, double rate, const std::vector<int>& pids, int sender,
           const std::vector<int>& readers)
{
    std::string lines = Lines(size);
    std::atomic<bool> sending = true;
    std::vector<Reader> read(readers.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < readers.size(); i++) {
        read[i].fd = readers[i];
        threads.emplace_back(Read, &read[i], &sending);
    }
    Usage before = ServerUsage(pids);
    double ownBefore = OwnCpuSeconds();
    long sent = 0, perWrite = (long)(lines.size() / size);
    auto start = Clock::now();
    while (Since(start) < seconds) {
        bool ahead = (sent + perWrite) * (long)(size - 1) - read[0].xs > WINDOW && !read[0].failed;
        if (ahead || (rate > 0 && (sent + perWrite) * (double)size > rate * 1e6 * Since(start))) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            continue;
        }
        if (!WriteAll(sender, lines.data(), lines.size()))
            break;
        sent += perWrite;
    }
    double elapsed = Since(start);
    sending = false;
    Usage during = ServerUsage(pids);
    for (std::thread& thread : threads)
        thread.join();
    printf("sent_lines=%ld sent_mb_per_s=%.1f bridges_cpu_s=%.3f", sent, sent * size / elapsed / 1e6,
           during.cpuSeconds - before.cpuSeconds);
    long lines_in_all = sent;
    for (size_t i = 0; i < read.size(); i++) {
        long got = read[i].xs / (long)(size - 1);
        lines_in_all += got;
        printf(" read%zu_lines=%ld read%zu_mb_per_s=%.1f read%zu_failed=%d", i, got, i,
               read[i].xsWhileSent / (double)(size - 1) * size / elapsed / 1e6, i, read[i].failed ? 1 : 0);
    }
    printf(" client_cpu_us_per_line=%.3f\n",
           (OwnCpuSeconds() - ownBefore) * 1e6 / std::max(lines_in_all, 1L));
}

// Takes the numbers of the whole lines "t<number>" in what came, keeping a line's start for the next read.
void TakeNumbers(std::string* in, std::vector<long>* numbers)
{
    size_t start = 0;
    for (size_t end; (end = in->find('\n', start)) != std::string::npos; start = end + 1) {
        size_t t = in->find('t', start);
        if (t < end)
            numbers->push_back(strtol(in->c_str() + t + 1, nullptr, 10));
    }
    in->erase(0, start);
}

void Trips(long count, long inFlight, int sender, int reader)
{
    std::map<long, Clock::time_point> sentAt;
    std::vector<double> took;
    std::string in;
    std::vector<char> buffer(65536);
    long next = 0;
    while ((long)took.size() < count) {
        while (next < count && (long)sentAt.size() < inFlight) {
            /* Built by appending: GCC 12 takes "t" + std::to_string(...) for an overlapping copy (-Wrestrict). */
            std::string line = "t";
            line += std::to_string(next);
            line += '\n';
            sentAt[next++] = Clock::now();
            if (!WriteAll(sender, line.data(), line.size()))
                Die("the sender's relay closed its connection");
        }
        pollfd ready = {reader, POLLIN, 0};
        if (poll(&ready, 1, 5000) != 1)
            Die("a line did not arrive within 5 s");
        ssize_t got = recv(reader, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            Die("the reader's relay closed its connection");
        for (ssize_t i = 0; i < got; i++)
            if (buffer[i] != '\0')
                in += buffer[i];
        std::vector<long> numbers;
        TakeNumbers(&in, &numbers);
        for (long number : numbers) {
            auto at = sentAt.find(number);
            if (at == sentAt.end())
                continue; // a line of an earlier run, come late
            took.push_back(std::chrono::duration<double>(Clock::now() - at->second).count());
            sentAt.erase(at);
        }
    }
    printf("%s\n", LatencyReport(took).c_str());
}

} // namespace

// A descriptor handed over, made blocking: the caller's sockets may have been non-blocking.
int HandedOver(const char* number)
{
    int fd = atoi(number);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        Die("a descriptor handed over is not open");
    return fd;
}

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "flood" && argc >= 8) {
        std::vector<int> readers;
        for (int i = 7; i < argc; i++)
            readers.push_back(HandedOver(argv[i]));
        Flood(atof(argv[2]), strtoul(argv[3], nullptr, 10), atof(argv[4]), ParsePids(argv[5]),
              HandedOver(argv[6]), readers);
    } else if (mode == "trips" && argc == 6) {
        Trips(atol(argv[2]), atol(argv[3]), HandedOver(argv[4]), HandedOver(argv[5]));
    } else {
        Die("usage: bridge_load flood SECONDS SIZE RATE PIDS SEND_FD READ_FD... | trips COUNT IN_FLIGHT "
            "SEND_FD "
            "READ_FD");
    }
    return 0;
}
