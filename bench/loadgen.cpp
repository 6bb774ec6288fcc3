// The load generator: TCP clients on 127.0.0.1 that measure a relay server, closed-loop, so
// that each read of the server carries one text. Every text ends in one NUL, so a server that
// adds a NUL (Quillmoot) and one that relays bytes as they come (ncat --broker, the bare
// relay) deliver the same bytes. Results are printed as one line of name=value pairs.
//   loadgen fanout N COUNT            one sender, N receivers, 64-byte texts: latency
//   loadgen throughput K SECONDS PID  K senders paced by a witness: texts/s, server CPU
//   loadgen stuck SECONDS 0|1         1 sender, 10 readers, and (1) one that never reads
//   loadgen idle SECONDS PID          100 clients, nothing sent: server CPU and memory
//   loadgen large COUNT               1 MiB texts to 10 receivers: MB/s
//   loadgen soak SECONDS PID          100 clients churning; every unit checked
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const char* what)
{
    fprintf(stderr, "loadgen: %s\n", what);
    exit(2);
}

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Client {
    int fd = -1;
    std::string in;   // received, not yet taken
    std::string out;  // to send, not yet taken by the socket
};

Client Connect(int rcvbuf = 0)
{
    Client c;
    c.fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf)
        setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int on = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(7777);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c.fd, (sockaddr*)&addr, sizeof addr) != 0)
        Die("cannot connect to 127.0.0.1:7777");
    fcntl(c.fd, F_SETFL, O_NONBLOCK);
    return c;
}

// Sends what waits and reads what came; false once the server has closed the connection.
bool Pump(Client& c)
{
    while (!c.out.empty()) {
        ssize_t sent = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        c.out.erase(0, sent);
    }
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
        if (got > 0)
            c.in.append(buffer, got);
        else
            return got < 0 && errno == EAGAIN;
    }
}

// Waits up to ms for any of the clients to be readable (or writable, with output waiting).
void Wait(std::vector<Client*> clients, int ms)
{
    std::vector<pollfd> fds;
    for (Client* c : clients)
        fds.push_back({c->fd, (short)(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    poll(fds.data(), fds.size(), ms);
}

// Takes the next whole unit from c.in, without its NUL; false while there is none.
bool TakeUnit(Client& c, std::string* unit)
{
    size_t end = c.in.find('\0');
    if (end == std::string::npos)
        return false;
    if (unit)
        *unit = c.in.substr(0, end);
    c.in.erase(0, end + 1);
    return true;
}

// Connects count clients; returns once the server has them all: the last one sends a text,
// which every other receives only if the server accepted it, and so all before it.
std::vector<Client> ConnectAll(int count, int lastRcvbuf = 0)
{
    std::vector<Client> clients;
    for (int i = 0; i < count; i++)
        clients.push_back(Connect(i == count - 1 ? lastRcvbuf : 0));
    clients.back().out = std::string("sync", 5);
    auto start = Clock::now();
    for (int i = 0; i + 1 < count; i++)
        while (!TakeUnit(clients[i], nullptr)) {
            if (Seconds(start) > 30)
                Die("the server did not take every client");
            Pump(clients.back());
            Wait({&clients[i]}, 10);
            Pump(clients[i]);
        }
    return clients;
}

std::string Text(size_t length, char fill)
{
    return std::string(length - 1, fill) + '\0';
}

struct Stats {
    std::vector<double> samples;
    // Prints the percentiles; with QM_SAMPLES set, also appends every sample (in us) to that file.
    std::string Report(const char* name)
    {
        if (const char* path = getenv("QM_SAMPLES"))
            if (FILE* f = fopen(path, "a")) {
                for (double sample : samples)
                    fprintf(f, "%.1f\n", sample * 1e6);
                fclose(f);
            }
        if (samples.empty())
            return std::string(name) + "_count=0";
        std::sort(samples.begin(), samples.end());
        auto at = [&](double q) { return samples[std::min(samples.size() - 1, (size_t)(q * samples.size()))]; };
        char line[256];
        snprintf(line, sizeof line, "%s_count=%zu %s_p50_us=%.1f %s_p99_us=%.1f %s_max_us=%.1f", name,
                 samples.size(), name, at(0.5) * 1e6, name, at(0.99) * 1e6, name, samples.back() * 1e6);
        return line;
    }
};

// Sends one text from sender and waits until every receiver has it; the time taken, or -1 after timeout seconds.
double RoundTrip(Client& sender, std::vector<Client>& clients, size_t first, size_t last, const std::string& text,
                 double timeout)
{
    auto start = Clock::now();
    sender.out += text;
    std::vector<bool> done(clients.size(), false);
    size_t remaining = last - first;
    while (remaining > 0) {
        if (Seconds(start) > timeout)
            return -1;
        std::vector<Client*> waiting{&sender};
        for (size_t i = first; i < last; i++)
            if (!done[i])
                waiting.push_back(&clients[i]);
        Wait(waiting, 100);
        Pump(sender);
        sender.in.clear();
        for (size_t i = first; i < last; i++)
            if (!done[i] && (Pump(clients[i]), TakeUnit(clients[i], nullptr)))
                done[i] = true, remaining--;
    }
    return Seconds(start);
}

void Fanout(int receivers, int count)
{
    std::vector<Client> clients = ConnectAll(receivers + 1);
    Stats latency;
    std::string text = Text(64, 'f');
    for (int i = 0; i < count; i++) {
        double t = RoundTrip(clients[0], clients, 1, clients.size(), text, 10);
        if (t < 0)
            Die("a text did not arrive within 10 s");
        latency.samples.push_back(t);
    }
    printf("%s\n", latency.Report("latency").c_str());
}

double CpuSeconds(int pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    char buffer[2048];
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    buffer[n] = '\0';
    const char* after = strrchr(buffer, ')');
    unsigned long utime = 0, stime = 0;
    if (after)
        sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return (double)(utime + stime) / sysconf(_SC_CLK_TCK);
}

long ResidentKiB(int pid)
{
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = fopen(path, "r");
    long kib = 0;
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld", &kib) == 1)
            break;
    if (f)
        fclose(f);
    return kib;
}

int OpenDescriptors(int pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", pid);
    DIR* dir = opendir(path);
    int count = 0;
    while (dir && readdir(dir))
        count++;
    if (dir)
        closedir(dir);
    return count - 2;
}

void Throughput(int senders, double seconds, int pid)
{
    std::vector<Client> clients = ConnectAll(senders + 1);
    Client& witness = clients[senders];
    std::vector<int> sequence(senders, 0);
    for (int i = 0; i < senders; i++)
        clients[i].out = "T" + std::to_string(i) + ":" + Text(60, 't');
    long delivered = 0;
    double cpu = CpuSeconds(pid);
    auto start = Clock::now();
    while (Seconds(start) < seconds) {
        std::vector<Client*> all;
        for (Client& c : clients)
            all.push_back(&c);
        Wait(all, 100);
        for (int i = 0; i < senders; i++) {
            Pump(clients[i]);
            clients[i].in.clear();
        }
        Pump(witness);
        std::string unit;
        while (TakeUnit(witness, &unit)) {
            int from = atoi(unit.c_str() + 1);
            delivered++;
            if (from >= 0 && from < senders)
                clients[from].out += "T" + std::to_string(from) + ":" + Text(60, 't');
        }
    }
    double elapsed = Seconds(start);
    cpu = CpuSeconds(pid) - cpu;
    printf("texts_per_s=%.0f cpu_s_per_1000=%.4f\n", delivered / elapsed, delivered ? cpu * 1000 / delivered : 0);
}

void Stuck(double seconds, bool withStuck)
{
    std::vector<Client> clients = ConnectAll(withStuck ? 12 : 11, withStuck ? 4096 : 0);
    Stats latency;
    std::string text = Text(64, 's');
    bool stalled = false;
    auto start = Clock::now();
    while (Seconds(start) < seconds) {
        double t = RoundTrip(clients[0], clients, 1, 11, text, 5);
        if (t < 0) {
            stalled = true;
            break;
        }
        latency.samples.push_back(t);
    }
    printf("%s stalled=%d\n", latency.Report("latency").c_str(), stalled ? 1 : 0);
}

void Idle(double seconds, int pid)
{
    std::vector<Client> clients = ConnectAll(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double cpu = CpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    printf("idle_cpu_s=%.3f rss_kib=%ld\n", CpuSeconds(pid) - cpu, ResidentKiB(pid));
}

void Large(int count)
{
    std::vector<Client> clients = ConnectAll(11);
    const size_t payload = (1 << 20) - 1;
    std::string text = Text(payload + 1, 'L');
    auto start = Clock::now();
    for (int i = 0; i < count; i++) {
        clients[0].out += text;
        std::vector<size_t> got(clients.size(), 0);
        std::vector<char> last(clients.size(), 1);
        size_t complete = 0;
        auto sent = Clock::now();
        while (complete < clients.size() - 1) {
            if (Seconds(sent) > 60)
                Die("a large text did not arrive within 60 s");
            std::vector<Client*> all;
            for (Client& c : clients)
                all.push_back(&c);
            Wait(all, 100);
            Pump(clients[0]);
            clients[0].in.clear();
            for (size_t r = 1; r < clients.size(); r++) {
                if (got[r] >= payload && last[r] == '\0')
                    continue;
                Pump(clients[r]);
                got[r] += std::count(clients[r].in.begin(), clients[r].in.end(), 'L');
                if (!clients[r].in.empty())
                    last[r] = clients[r].in.back();
                clients[r].in.clear();
                if (got[r] >= payload && last[r] == '\0')
                    complete++;  // the whole text and the NUL that ends it
            }
        }
    }
    double elapsed = Seconds(start);
    printf("mb_per_s=%.1f texts_per_s=%.2f\n", count * payload * 10.0 / elapsed / 1e6, count / elapsed);
}

// One churning client: it connects, sends a few texts, each once the first steady reader has
// the one before, and leaves; then it comes back as a new sender.
struct Churner {
    Client client;
    long uid = -1;  // this connection's sender id; -1 while away
    int sent = 0, toSend = 0;
    bool awaitingAck = false;
    Clock::time_point returnAt;
};

// What a receiver has seen of each sender: the next sequence number it expects.
using Seen = std::map<long, long>;

std::string SoakText(long uid, long seq, size_t length)
{
    std::string text = std::to_string(uid) + ":" + std::to_string(seq) + ":" + std::to_string(length) + ":";
    for (size_t i = 0; i < length; i++)
        text += (char)('a' + (uid + seq + i) % 26);
    return text + '\0';
}

// Checks one unit: whole, and next in its sender's order (gap-free from the first one seen,
// or from 0 for a reader that was there before the sender). Returns its sender and sequence.
bool CheckSoakUnit(const std::string& unit, Seen& seen, bool fromStart, long* uid, long* seq)
{
    size_t length = 0;
    int header = 0;
    if (sscanf(unit.c_str(), "%ld:%ld:%zu:%n", uid, seq, &length, &header) != 3 || unit.size() != header + length)
        return false;
    for (size_t i = 0; i < length; i++)
        if (unit[header + i] != (char)('a' + (*uid + *seq + i) % 26))
            return false;
    auto expected = seen.find(*uid);
    if (expected == seen.end() ? (fromStart && *seq != 0) : expected->second != *seq)
        return false;
    seen[*uid] = *seq + 1;
    return true;
}

void Soak(double seconds, int pid)
{
    const int steadyCount = 5, churnerCount = 94;
    std::mt19937 random(12345);
    std::vector<Client> steady = ConnectAll(steadyCount);
    std::vector<Seen> steadySeen(steadyCount);
    std::vector<Churner> churners(churnerCount);
    std::vector<Seen> churnerSeen(churnerCount);
    std::map<long, long> lastSent;  // per sender: how many texts it sent
    long nextUid = 0, units = 0, failures = 0;
    auto start = Clock::now(), report = start;
    printf("soak: %d steady readers, %d churning clients, %.0f s\n", steadyCount, churnerCount, seconds);
    printf("%8s %10s %12s %14s\n", "seconds", "open_fds", "rss_kib", "units_checked");
    printf("%8.0f %10d %12ld %14ld\n", 0.0, OpenDescriptors(pid), ResidentKiB(pid), 0L);
    // When time is up, nobody comes or sends any more, and each churner leaves once its last
    // text is through: a client that closes with unread data resets, and its own texts still
    // in flight are lost with it, by TCP, not by the server.
    for (bool windingDown = false;; windingDown = Seconds(start) >= seconds) {
        auto now = Clock::now();
        bool anyoneLeft = false;
        for (size_t i = 0; i < churners.size(); i++) {
            Churner& c = churners[i];
            anyoneLeft |= c.uid >= 0;
            if (c.uid < 0 && now >= c.returnAt && !windingDown) {
                c.client = Connect();
                c.uid = nextUid++;
                c.sent = 0;
                c.toSend = 1 + random() % 10;
                c.awaitingAck = false;
                churnerSeen[i].clear();
            }
            if (c.uid >= 0 && !c.awaitingAck && c.sent < c.toSend && !windingDown) {
                c.client.out += SoakText(c.uid, c.sent++, 1 + random() % 2048);
                lastSent[c.uid] = c.sent;
                c.awaitingAck = true;
            } else if (c.uid >= 0 && !c.awaitingAck) {
                if (random() % 4 == 0) {
                    linger abort = {1, 0};
                    setsockopt(c.client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                }
                close(c.client.fd);
                c.uid = -1;
                c.returnAt = now + std::chrono::milliseconds(random() % 200);
            }
        }
        if (windingDown && (!anyoneLeft || Seconds(start) > seconds + 30))
            break;
        std::vector<Client*> all;
        for (Client& s : steady)
            all.push_back(&s);
        for (Churner& c : churners)
            if (c.uid >= 0)
                all.push_back(&c.client);
        Wait(all, 5);
        for (int r = 0; r < steadyCount; r++) {
            if (!Pump(steady[r]))
                Die("the server closed a steady reader");
            std::string unit;
            long uid, seq;
            while (TakeUnit(steady[r], &unit)) {
                units++;
                if (!CheckSoakUnit(unit, steadySeen[r], true, &uid, &seq))
                    failures++;
                for (Churner& c : churners)
                    if (r == 0 && c.uid == uid && seq + 1 == c.sent)
                        c.awaitingAck = false;
            }
        }
        for (size_t i = 0; i < churners.size(); i++) {
            Churner& c = churners[i];
            if (c.uid < 0)
                continue;
            Pump(c.client);
            std::string unit;
            long uid, seq;
            while (TakeUnit(c.client, &unit)) {
                units++;
                if (!CheckSoakUnit(unit, churnerSeen[i], false, &uid, &seq))
                    failures++;
            }
        }
        if (Seconds(report) >= 30) {
            report = Clock::now();
            printf("%8.0f %10d %12ld %14ld\n", Seconds(start), OpenDescriptors(pid), ResidentKiB(pid), units);
            fflush(stdout);
        }
    }
    for (Churner& c : churners)
        if (c.uid >= 0)
            close(c.client.fd);
    // Read on until nothing has come for a second: what waited in the server's outboxes too.
    std::vector<Client*> readers;
    for (Client& s : steady)
        readers.push_back(&s);
    for (auto quiet = Clock::now(); Seconds(quiet) < 1;) {
        Wait(readers, 100);
        for (int r = 0; r < steadyCount; r++) {
            size_t before = steady[r].in.size();
            if (!Pump(steady[r]))
                Die("the server closed a steady reader");
            if (steady[r].in.size() != before)
                quiet = Clock::now();
            std::string unit;
            long uid, seq;
            while (TakeUnit(steady[r], &unit))
                units++, failures += !CheckSoakUnit(unit, steadySeen[r], true, &uid, &seq);
        }
    }
    long missing = 0;
    for (auto& [uid, count] : lastSent)
        for (int r = 0; r < steadyCount; r++)
            missing += steadySeen[r].count(uid) ? count - steadySeen[r][uid] : count;
    printf("%8.0f %10d %12ld %14ld\n", Seconds(start), OpenDescriptors(pid), ResidentKiB(pid), units);
    printf("soak: %ld senders came and went; %ld units checked; %ld cut, corrupt or out of order; "
           "%ld units sent to a steady reader and not received\n",
           nextUid, units, failures, missing);
    printf("soak: %s\n", failures == 0 && missing == 0 ? "every reader received every unit whole and in order"
                                                         : "FAILED");
    exit(failures == 0 && missing == 0 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argc > 1 ? argv[1] : "";
    auto arg = [&](int i, double otherwise) { return argc > i ? atof(argv[i]) : otherwise; };
    if (mode == "fanout")
        Fanout((int)arg(2, 10), (int)arg(3, 10000));
    else if (mode == "throughput")
        Throughput((int)arg(2, 4), arg(3, 5), (int)arg(4, 0));
    else if (mode == "stuck")
        Stuck(arg(2, 60), arg(3, 1) != 0);
    else if (mode == "idle")
        Idle(arg(2, 10), (int)arg(3, 0));
    else if (mode == "large")
        Large((int)arg(2, 20));
    else if (mode == "soak")
        Soak(arg(2, 600), (int)arg(3, 0));
    else
        Die("usage: loadgen fanout|throughput|stuck|idle|large|soak ...");
    return 0;
}
