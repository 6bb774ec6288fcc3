// The people of one room spread over bridged sites, measured from outside. Each site is a network
// namespace whose relay listens on 127.0.0.1:7777; CLIENTS people a site each say a text RATE times
// a second (evenly, each at a phase of its own) for SECONDS, then all wait SETTLE seconds for what
// is late. Every text names its sender, its number and when it was said, so each receiver counts
// what it missed, what came twice and what came out of its sender's order, and how long each took:
// from a person of the same site (the relay alone) or of another (through the bridges and the
// broker). Prints one line of name=value pairs, and with SERIES set, the far latency second by
// second into that file.
//   room_load CLIENTS RATE SECONDS SETTLE SERIES NAMESPACE...
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "report.h"

namespace {

const int kReceiverThreads = 4;
// Latencies are counted in buckets 5 % apart, from 1 us to some 100 s.
const double kBucketRatio = 1.05;
const int kBuckets = 400;

long long NowNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000ll + now.tv_nsec;
}

struct Histogram {
    std::vector<long long> counts = std::vector<long long>(kBuckets, 0);
    long long total = 0;
    double maxUs = 0;

    void Add(double us)
    {
        int bucket = us <= 1 ? 0 : static_cast<int>(std::log(us) / std::log(kBucketRatio)) + 1;
        counts[bucket < kBuckets ? bucket : kBuckets - 1]++;
        total++;
        maxUs = us > maxUs ? us : maxUs;
    }

    void Merge(const Histogram& other)
    {
        for (int i = 0; i < kBuckets; i++)
            counts[i] += other.counts[i];
        total += other.total;
        maxUs = other.maxUs > maxUs ? other.maxUs : maxUs;
    }

    // The latency below which fraction of the samples lie, in us (the bucket's upper edge); 0 when empty.
    double Percentile(double fraction) const
    {
        long long seen = 0;
        for (int i = 0; i < kBuckets; i++) {
            seen += counts[i];
            if (total > 0 && seen >= fraction * static_cast<double>(total))
                return i == 0 ? 1 : std::pow(kBucketRatio, i);
        }
        return 0;
    }
};

struct Person {
    int fd = -1;
    int site = 0;
    std::string in;
    long long sent = 0;
    long long unsent = 0;                    // texts the socket would not take at once
    std::vector<uint8_t> said;               // which of its numbers went out
    std::vector<std::vector<uint8_t>> heard; // per speaker: how often each of its numbers came
    std::vector<long long> last;             // per speaker: the number heard last
    long long disordered = 0;
};

struct Room {
    std::vector<Person> people;
    int clients = 0;
    double rate = 0;
    long long texts = 0; // the most any one person says
    long long startNs = 0;
    std::atomic<bool> listening{true};
};

// Connects to the relay of the network namespace named (under /run/netns) from the calling thread.
int ConnectInNamespace(const std::string& name)
{
    int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int site = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0 || site < 0 || setns(site, CLONE_NEWNET) != 0)
        Die(("cannot enter the namespace " + name).c_str());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(7777);
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0)
        Die(("cannot reach the relay in " + name).c_str());
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (setns(own, CLONE_NEWNET) != 0)
        Die("cannot return to the own namespace");
    close(own);
    close(site);
    return fd;
}

// Says each person's texts on time, RATE a second each, until each has said room->texts.
void Talk(Room* room)
{
    size_t count = room->people.size();
    double gap = 1e9 / room->rate;
    for (long long step = 0; step < room->texts; step++)
        for (size_t i = 0; i < count; i++) {
            long long due =
                room->startNs +
                static_cast<long long>(gap * (static_cast<double>(step) + static_cast<double>(i) / count));
            for (long long left = due - NowNs(); left > 0; left = due - NowNs())
                usleep(static_cast<useconds_t>(left > 1000000 ? 1000 : left / 1000 + 1));
            Person& p = room->people[i];
            char text[96];
            int length = std::snprintf(text, sizeof text, "p%zu n%lld t%lld\n", i, step, NowNs());
            bool taken = send(p.fd, text, static_cast<size_t>(length), MSG_NOSIGNAL) == length;
            p.said[static_cast<size_t>(step)] = taken;
            (taken ? p.sent : p.unsent)++;
        }
}

struct Listener {
    Histogram same;
    Histogram far;
    std::vector<Histogram> farBySecond;
};

// Takes one line "pSPEAKER nNUMBER tNS" heard by person listener.
void Hear(Room* room, Listener* ears, Person& listener, const char* line)
{
    size_t speaker = 0;
    long long number = 0, said = 0;
    if (std::sscanf(line, "p%zu n%lld t%lld", &speaker, &number, &said) != 3 ||
        speaker >= room->people.size() || number < 0 || number >= room->texts)
        return;
    uint8_t& times = listener.heard[speaker][static_cast<size_t>(number)];
    times = times < 255 ? times + 1 : times;
    if (number < listener.last[speaker])
        listener.disordered++;
    listener.last[speaker] = number > listener.last[speaker] ? number : listener.last[speaker];
    long long now = NowNs();
    double us = static_cast<double>(now - said) / 1000;
    if (room->people[speaker].site == listener.site) {
        ears->same.Add(us);
        return;
    }
    ears->far.Add(us);
    size_t second = static_cast<size_t>((said - room->startNs) / 1000000000);
    if (said >= room->startNs && second < ears->farBySecond.size())
        ears->farBySecond[second].Add(us);
}

// Reads what came for a person and takes each line of each whole unit.
void Drain(Room* room, Listener* ears, Person& p)
{
    char buffer[65536];
    ssize_t got;
    while ((got = recv(p.fd, buffer, sizeof buffer, 0)) > 0)
        p.in.append(buffer, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end; (end = p.in.find_first_of(std::string("\n\0", 2), start)) != std::string::npos;
         start = end + 1) {
        p.in[end] = '\0';
        if (end > start)
            Hear(room, ears, p, p.in.c_str() + start);
    }
    p.in.erase(0, start);
}

// Listens for the people first..first+count-1 until the room stops listening.
void Listen(Room* room, Listener* ears, size_t first, size_t count)
{
    int poller = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = first; i < first + count; i++) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(poller, EPOLL_CTL_ADD, room->people[i].fd, &event);
    }
    epoll_event ready[64];
    while (room->listening) {
        int n = epoll_wait(poller, ready, 64, 100);
        for (int k = 0; k < n; k++)
            Drain(room, ears, room->people[ready[k].data.u64]);
    }
    close(poller);
}

struct Tally {
    long long sent = 0, unsent = 0, expected = 0, lost = 0, doubled = 0, disordered = 0;
};

Tally Count(const Room& room)
{
    Tally tally;
    for (const Person& p : room.people) {
        tally.sent += p.sent;
        tally.unsent += p.unsent;
        tally.disordered += p.disordered;
    }
    for (size_t r = 0; r < room.people.size(); r++)
        for (size_t s = 0; s < room.people.size(); s++) {
            if (r == s)
                continue;
            tally.expected += room.people[s].sent;
            for (size_t n = 0; n < static_cast<size_t>(room.texts); n++) {
                int times = room.people[r].heard[s][n];
                tally.lost += room.people[s].said[n] && times == 0 ? 1 : 0;
                tally.doubled += times > 1 ? times - 1 : 0;
            }
        }
    return tally;
}

void WriteSeries(const char* path, const std::vector<Histogram>& bySecond)
{
    FILE* out = std::fopen(path, "w");
    if (out == nullptr)
        Die("cannot write the series");
    std::fprintf(out, "# second far_texts far_p50_us far_p99_us far_max_us\n");
    for (size_t s = 0; s < bySecond.size(); s++)
        std::fprintf(out, "%zu %lld %.0f %.0f %.0f\n", s, bySecond[s].total, bySecond[s].Percentile(0.5),
                     bySecond[s].Percentile(0.99), bySecond[s].maxUs);
    std::fclose(out);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 7)
        Die("usage: room_load CLIENTS RATE SECONDS SETTLE SERIES NAMESPACE...");
    Room room;
    room.clients = std::atoi(argv[1]);
    room.rate = std::atof(argv[2]);
    double seconds = std::atof(argv[3]);
    double settle = std::atof(argv[4]);
    const char* series = argv[5];
    room.texts = static_cast<long long>(std::ceil(seconds * room.rate));
    for (int site = 6; site < argc; site++)
        for (int c = 0; c < room.clients; c++) {
            Person p;
            p.fd = ConnectInNamespace(argv[site]);
            p.site = site;
            room.people.push_back(std::move(p));
        }
    for (Person& p : room.people) {
        p.heard.assign(room.people.size(), std::vector<uint8_t>(static_cast<size_t>(room.texts), 0));
        p.last.assign(room.people.size(), -1);
        p.said.assign(static_cast<size_t>(room.texts), 0);
    }
    sleep(1); // the relays take in the last connections
    std::vector<Listener> ears(kReceiverThreads);
    for (Listener& e : ears)
        e.farBySecond.resize(static_cast<size_t>(seconds) + 1);
    room.startNs = NowNs() + 100000000;
    std::vector<std::thread> threads;
    size_t share = (room.people.size() + kReceiverThreads - 1) / kReceiverThreads;
    for (size_t t = 0; t < kReceiverThreads; t++) {
        size_t first = t * share;
        size_t count = first >= room.people.size() ? 0 : std::min(share, room.people.size() - first);
        threads.emplace_back(Listen, &room, &ears[t], first, count);
    }
    Talk(&room);
    usleep(static_cast<useconds_t>(settle * 1e6));
    room.listening = false;
    for (std::thread& t : threads)
        t.join();
    Listener all;
    all.farBySecond.resize(ears[0].farBySecond.size());
    for (Listener& e : ears) {
        all.same.Merge(e.same);
        all.far.Merge(e.far);
        for (size_t s = 0; s < all.farBySecond.size(); s++)
            all.farBySecond[s].Merge(e.farBySecond[s]);
    }
    if (std::strcmp(series, "-") != 0)
        WriteSeries(series, all.farBySecond);
    Tally tally = Count(room);
    std::printf("people=%zu sent=%lld unsent=%lld expected=%lld lost=%lld doubled=%lld disordered=%lld "
                "same_p50_us=%.0f same_p99_us=%.0f far=%lld far_p50_us=%.0f far_p99_us=%.0f far_p999_us=%.0f "
                "far_max_us=%.0f\n",
                room.people.size(), tally.sent, tally.unsent, tally.expected, tally.lost, tally.doubled,
                tally.disordered, all.same.Percentile(0.5), all.same.Percentile(0.99), all.far.total,
                all.far.Percentile(0.5), all.far.Percentile(0.99), all.far.Percentile(0.999), all.far.maxUs);
    return 0;
}
