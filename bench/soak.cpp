// The soak: 5 steady readers and 94 churning clients. A churner connects, sends a few texts,
// each once the first steady reader has the one before, and leaves (one in four with a reset);
// then it comes back as a new sender. Every unit each client receives is checked whole and in
// its sender's order, and no text may be missing at a steady reader.
#include "soak.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "client.h"
#include "proc_stats.h"

namespace {

const int kSteadyCount = 5, kChurnerCount = 94;

struct Churner {
    long uid = -1; // this connection's sender id; -1 while away
    int sent = 0, toSend = 0;
    bool awaitingAck = false;
    Clock::time_point returnAt;
};

// What a receiver has seen of each sender: the next sequence number it expects.
using Seen = std::map<long, long>;

struct SoakRun {
    int poller = -1;
    std::mt19937 random{12345};
    std::vector<Client> steady;
    std::vector<Seen> steadySeen{kSteadyCount};
    std::vector<Churner> churners{kChurnerCount};
    std::vector<Client> churnerClients{kChurnerCount}; // apart, so that a ready client gives its index
    std::vector<Seen> churnerSeen{kChurnerCount};
    std::map<long, long> owed; // per sender: how many of its texts each steady reader must receive
    long nextUid = 0, units = 0, failures = 0, refused = 0;
};

std::string SoakText(long uid, long seq, size_t length)
{
    std::string text = std::to_string(uid) + ":" + std::to_string(seq) + ":" + std::to_string(length) + ":";
    for (size_t i = 0; i < length; i++)
        text += (char)('a' + (uid + seq + i) % 26);
    return text + '\0';
}

// Checks one unit: whole, and next in its sender's order (gap-free from the first one seen,
// or from 0 for a reader that was there before the sender). On success gives its sender and
// sequence number; false, with both untouched, for a unit that is cut, corrupt or out of order.
bool CheckSoakUnit(const std::string& unit, Seen& seen, bool fromStart, long* uid, long* seq)
{
    long from = 0, number = 0;
    size_t length = 0;
    int header = 0;
    if (sscanf(unit.c_str(), "%ld:%ld:%zu:%n", &from, &number, &length, &header) != 3 ||
        unit.size() != header + length)
        return false;
    for (size_t i = 0; i < length; i++)
        if (unit[header + i] != (char)('a' + (from + number + i) % 26))
            return false;
    auto expected = seen.find(from);
    if (expected == seen.end() ? (fromStart && number != 0) : expected->second != number)
        return false;
    seen[from] = number + 1;
    *uid = from;
    *seq = number;
    return true;
}

// Checks every whole unit c has received; the first steady reader's acknowledge their senders.
void TakeUnits(SoakRun& run, Client& c, Seen& seen, bool fromStart, bool acknowledges)
{
    std::string unit;
    long uid, seq;
    while (TakeUnit(c, &unit)) {
        run.units++;
        if (!CheckSoakUnit(unit, seen, fromStart, &uid, &seq)) {
            run.failures++;
            continue;
        }
        for (Churner& churner : run.churners)
            if (acknowledges && churner.uid == uid && seq + 1 == churner.sent)
                churner.awaitingAck = false;
    }
}

void Leave(SoakRun& run, size_t i, Clock::time_point now)
{
    Churner& c = run.churners[i];
    close(run.churnerClients[i].fd);
    c.uid = -1;
    c.returnAt = now + std::chrono::milliseconds(run.random() % 200);
}

// A churner's next step: come back, send its next text, or leave once all are through.
// Returns whether it is connected.
bool StepChurner(SoakRun& run, size_t i, Clock::time_point now, bool windingDown)
{
    Churner& c = run.churners[i];
    Client& client = run.churnerClients[i];
    if (c.uid < 0 && now >= c.returnAt && !windingDown) {
        client = Connect();
        Watch(run.poller, client);
        c.uid = run.nextUid++;
        c.sent = 0;
        c.toSend = 1 + run.random() % 10;
        c.awaitingAck = false;
        run.churnerSeen[i].clear();
    }
    if (c.uid >= 0 && !c.awaitingAck && c.sent < c.toSend && !windingDown) {
        Send(run.poller, client, SoakText(c.uid, c.sent++, 1 + run.random() % 2048));
        run.owed[c.uid] = c.sent;
        c.awaitingAck = true;
    } else if (c.uid >= 0 && !c.awaitingAck) {
        if (run.random() % 4 == 0) {
            linger abort = {1, 0};
            setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        Leave(run, i, now);
    }
    return c.uid >= 0;
}

// Takes what the ready clients received. A churner the server closed was refused (its table
// was full, and it closes such a connection at once): its text waiting for an acknowledgement
// is owed to nobody.
void HandleReady(SoakRun& run, Client** ready, int count)
{
    for (int i = 0; i < count; i++) {
        size_t r = ready[i] - run.steady.data();
        if (r < run.steady.size()) {
            if (!ready[i]->open)
                Die("the server closed a steady reader");
            TakeUnits(run, *ready[i], run.steadySeen[r], true, r == 0);
            continue;
        }
        size_t index = ready[i] - run.churnerClients.data();
        Churner& c = run.churners[index];
        TakeUnits(run, *ready[i], run.churnerSeen[index], false, false);
        if (!ready[i]->open) {
            run.owed[c.uid] = c.sent - (c.awaitingAck ? 1 : 0);
            run.refused++;
            Leave(run, index, Clock::now());
        }
    }
}

// Reads on until nothing has come for a second: what waited in the server's outboxes too.
void DrainSteady(SoakRun& run)
{
    Client* ready[kSteadyCount + kChurnerCount];
    for (auto quiet = Clock::now(); Seconds(quiet) < 1;) {
        int count = WaitReady(run.poller, 100, ready, kSteadyCount + kChurnerCount);
        if (count > 0)
            quiet = Clock::now();
        HandleReady(run, ready, count);
    }
}

long Missing(SoakRun& run)
{
    long missing = 0;
    for (auto& [uid, count] : run.owed)
        for (Seen& seen : run.steadySeen)
            missing += std::max(0L, count - (seen.count(uid) ? seen[uid] : 0));
    return missing;
}

} // namespace

void Soak(double seconds, int pid)
{
    SoakRun run;
    run.poller = NewPoller();
    run.steady = ConnectAll(run.poller, kSteadyCount);
    auto start = Clock::now(), report = start;
    printf("soak: %d steady readers, %d churning clients, %.0f s\n", kSteadyCount, kChurnerCount, seconds);
    printf("%8s %10s %12s %14s\n", "seconds", "open_fds", "rss_kib", "units_checked");
    printf("%8.0f %10d %12ld %14ld\n", 0.0, OpenDescriptors(pid), ResidentKiB(pid), 0L);
    // When time is up, nobody comes or sends any more, and each churner leaves once its last
    // text is through: a client that closes with unread data resets, and its own texts still
    // in flight are lost with it, by TCP, not by the server.
    Client* ready[kSteadyCount + kChurnerCount];
    for (bool windingDown = false;; windingDown = Seconds(start) >= seconds) {
        bool anyoneLeft = false;
        for (size_t i = 0; i < run.churners.size(); i++)
            anyoneLeft |= StepChurner(run, i, Clock::now(), windingDown);
        if (windingDown && (!anyoneLeft || Seconds(start) > seconds + 30))
            break;
        HandleReady(run, ready, WaitReady(run.poller, 5, ready, kSteadyCount + kChurnerCount));
        if (Seconds(report) >= 30) {
            report = Clock::now();
            printf("%8.0f %10d %12ld %14ld\n", Seconds(start), OpenDescriptors(pid), ResidentKiB(pid),
                   run.units);
            fflush(stdout);
        }
    }
    for (size_t i = 0; i < run.churners.size(); i++)
        if (run.churners[i].uid >= 0)
            Leave(run, i, Clock::now());
    DrainSteady(run);
    long missing = Missing(run);
    printf("%8.0f %10d %12ld %14ld\n", Seconds(start), OpenDescriptors(pid), ResidentKiB(pid), run.units);
    printf("soak: %ld senders came and went, %ld of them refused by a full table; %ld units checked; "
           "%ld cut, corrupt or out of order; %ld units sent to a steady reader and not received\n",
           run.nextUid, run.refused, run.units, run.failures, missing);
    bool passed = run.failures == 0 && missing == 0;
    printf("soak: %s\n", passed ? "every reader received every unit whole and in order" : "FAILED");
    exit(passed ? 0 : 1);
}
