// Drives the real connection loop and relay, pass by pass, through random connects, sends
// (NULs included or not, some above 1 MiB), closes and resets from clients on loopback, one of
// which may never read, and checks the client table and what every reading client received
// after each step.
#include "../../src/relay/relay.h" // first: the platform comes before the C library's headers

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_host.h"

namespace {

struct FuzzClient {
    int fd;
    int port;   // its own end's port, by which the server's table entry is known
    bool reads; // false: it never reads, so its outbox fills until the server drops it
    std::string out, in;
    size_t checked; // how much of in the checks have seen
};

ServerState server;
std::vector<FuzzClient> clients;

void Fail(const char* what)
{
    fprintf(stderr, "relay_fuzz: %s\n", what);
    abort();
}

// The peer ports of the server's table, the clients' own ports, in table order; a departing
// entry, which the next pass removes, is left out.
std::vector<int> TablePorts()
{
    std::vector<int> ports;
    for (int j = 0; j < server.clientCount; j++)
        if (!server.clients[j].departing)
            ports.push_back(FuzzPeerPort((int)server.clients[j].socket));
    return ports;
}

bool InTable(const FuzzClient& client, const std::vector<int>& ports)
{
    return std::count(ports.begin(), ports.end(), client.port) == 1;
}

// Whether anything is still on its way between the server and a reader: bytes in a socket
// that its peer has not acknowledged, or waiting in an outbox. The client that never reads
// holds its bytes for good and is left out, and so are departing entries.
bool InFlight()
{
    for (const FuzzClient& client : clients)
        if (client.reads && FuzzUnacknowledged(client.fd) != 0)
            return true;
    int stuck = -1;
    for (const FuzzClient& client : clients)
        if (!client.reads)
            stuck = client.port;
    for (int j = 0; j < server.clientCount; j++) {
        int fd = (int)server.clients[j].socket;
        if (server.clients[j].departing)
            continue;
        if ((server.clients[j].outbox.length > 0 || FuzzUnacknowledged(fd) != 0) && FuzzPeerPort(fd) != stuck)
            return true;
    }
    return false;
}

// Runs passes and pumps every reading client until nothing is ready and nothing is on its
// way: the server has dealt with all of it. A reader whose stream ended (refused, or let go)
// is forgotten, and so is a client that never reads once it is out of the table.
void Settle()
{
    for (int rounds = 0;; rounds++) {
        if (rounds > 200000)
            Fail("the server did not settle");
        bool moved = false;
        for (size_t i = 0; i < clients.size(); i++) {
            if (!clients[i].reads)
                continue;
            size_t before = clients[i].in.size() + clients[i].out.size();
            if (!FuzzPump(clients[i].fd, &clients[i].out, &clients[i].in)) {
                FuzzClose(clients[i].fd, false);
                clients.erase(clients.begin() + i--);
                moved = true;
                continue;
            }
            moved |= clients[i].in.size() + clients[i].out.size() != before || !clients[i].out.empty();
        }
        // What the pass's select will watch: the departing entries are removed first.
        std::vector<int> readable{(int)server.listenSocket}, writable;
        for (int j = 0; j < server.clientCount; j++) {
            if (server.clients[j].departing)
                continue;
            readable.push_back((int)server.clients[j].socket);
            if (server.clients[j].outbox.length > 0)
                writable.push_back((int)server.clients[j].socket);
        }
        if (FuzzAnyReady(readable, writable, 0)) {
            if (!RunPass(&server))
                Fail("the worker ended");
        } else if (!moved) {
            if (!InFlight())
                break;
            FuzzAnyReady(readable, writable, 1); // a moment for what is on its way
        }
    }
    std::vector<int> ports = TablePorts();
    for (size_t i = 0; i < clients.size(); i++)
        if (!clients[i].reads && !InTable(clients[i], ports)) {
            FuzzClose(clients[i].fd, true);
            clients.erase(clients.begin() + i--);
        }
}

void CheckTable()
{
    if (server.clientCount < 0 || server.clientCount > MAX_CLIENTS)
        Fail("the table count is out of bounds");
    std::vector<SOCKET> seen;
    for (int j = 0; j < server.clientCount; j++) {
        SOCKET s = server.clients[j].socket;
        if (s == INVALID_SOCKET || s == server.listenSocket || s == server.spareSocket ||
            std::count(seen.begin(), seen.end(), s))
            Fail("a table entry is invalid, the listener, the spare, or twice there");
        seen.push_back(s);
    }
    std::vector<int> ports = TablePorts();
    if (ports.size() != clients.size())
        Fail("the table does not hold exactly the connected clients");
    for (const FuzzClient& client : clients)
        if (!InTable(client, ports))
            Fail("a connected client is not in the table");
}

// The places in what was sent where the server's next read may begin: some single places,
// and every place from one on (after a NUL, a read may have gone on anywhere behind it).
struct ReadStarts {
    std::vector<size_t> points;
    size_t from = std::string::npos;
};

// Where the next read may begin after a unit read from one of the places in starts: right
// behind the unit if the read ended there, or anywhere behind it when a NUL follows it.
// Many single places are widened to every place from the first: never fewer than are possible.
ReadStarts NextReadStarts(const std::string& sent, const ReadStarts& starts, const std::string& unit)
{
    ReadStarts next;
    auto consider = [&](size_t at) {
        if (at + unit.size() > sent.size() || sent.compare(at, unit.size(), unit) != 0)
            return;
        size_t end = at + unit.size();
        if (end < sent.size() && sent[end] == '\0')
            next.from = std::min(next.from, end);
        else if (!unit.empty()) // a read brings one byte at least
            next.points.push_back(end);
    };
    for (size_t at : starts.points)
        consider(at);
    // Behind the first match that a NUL follows, every place is possible already.
    for (size_t at = sent.find(unit, starts.from); at != std::string::npos && at < next.from;
         at = sent.find(unit, at + 1)) {
        consider(at);
        if (next.points.size() > 64) {
            next.from = std::min(next.from, *std::min_element(next.points.begin(), next.points.end()));
            break;
        }
    }
    auto covered = [&](size_t at) {
        return at >= next.from;
    };
    next.points.erase(std::remove_if(next.points.begin(), next.points.end(), covered), next.points.end());
    std::sort(next.points.begin(), next.points.end());
    next.points.erase(std::unique(next.points.begin(), next.points.end()), next.points.end());
    return next;
}

// What each reading client received since the last check (sender: the sending client's
// descriptor, or -1): whole units, the same for every receiver, none for the sender; each
// unit begins where a read of the server could begin
// (the first at the start of what was sent), and the reads reach the end of what was sent,
// so that every send brings at least one unit while anyone receives.
void CheckDelivery(int sender, const std::string& sent)
{
    std::string reference;
    bool received = false;
    for (size_t i = 0; i < clients.size(); i++) {
        if (!clients[i].reads)
            continue;
        std::string fresh = clients[i].in.substr(clients[i].checked);
        clients[i].checked = clients[i].in.size();
        if (clients[i].fd == sender || sender < 0) {
            if (!fresh.empty())
                Fail("a client was sent something that was not another's text");
            continue;
        }
        if (!received)
            reference = fresh, received = true;
        else if (fresh != reference)
            Fail("two receivers were sent different units");
    }
    if (!received)
        return;
    if (sent.empty()) {
        if (!reference.empty())
            Fail("a unit came of nothing sent");
        return;
    }
    if (!reference.empty() && reference.back() != '\0')
        Fail("a unit arrived cut");
    ReadStarts starts;
    starts.points.push_back(0);
    for (size_t begin = 0; begin < reference.size();) {
        size_t end = reference.find('\0', begin);
        starts = NextReadStarts(sent, starts, reference.substr(begin, end - begin));
        if (starts.points.empty() && starts.from == std::string::npos)
            Fail("a unit does not begin where a read could, or is not what was sent there");
        begin = end + 1;
    }
    if (starts.from > sent.size() && std::count(starts.points.begin(), starts.points.end(), sent.size()) == 0)
        Fail("the units do not account for everything that was sent");
}

// Connects a client that reads, or one that never does (at most one at a time).
void Connect(bool reads)
{
    if (!reads && std::any_of(clients.begin(), clients.end(), [](const FuzzClient& c) { return !c.reads; }))
        return;
    int fd = FuzzConnect(!reads);
    if (fd >= 0)
        clients.push_back({fd, FuzzLocalPort(fd), reads, "", "", 0});
}

// A text of length bytes for the step at offset at: the input's bytes that follow the step,
// round and round; with nulFree, a NUL among them becomes an 'A', so the text ends only where
// the server's read does.
std::string MakeText(const uint8_t* data, size_t size, size_t at, size_t length, bool nulFree)
{
    std::string turn, text;
    for (size_t i = 0; i < std::min(length, size); i++) {
        char byte = (char)data[(at + 3 + i) % size];
        turn += nulFree && byte == '\0' ? 'A' : byte;
    }
    while (text.size() + turn.size() <= length && !turn.empty())
        text += turn;
    text.append(turn, 0, length - text.size());
    return text;
}

} // namespace

// Each step is three bytes: an operation, whom it concerns, and an amount. The client that
// never reads comes with the first of its steps; the next sends a last short text and resets
// at once, as a client that fell behind and left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (server.recvBuf == nullptr && !StartServer(&server, NULL))
        Fail("the server did not start on 127.0.0.1:7777");
    for (size_t at = 0; at + 3 <= size; at += 3) {
        uint8_t op = data[at] % 9, who = data[at + 1], amount = data[at + 2];
        int sender = -1; // the sending client's descriptor
        std::string sent;
        std::vector<size_t> readers;
        size_t stuck = clients.size();
        for (size_t i = 0; i < clients.size(); i++) {
            if (clients[i].reads)
                readers.push_back(i);
            else
                stuck = i;
        }
        if (op <= 1 && clients.size() < MAX_CLIENTS + 2) {
            Connect(true);
        } else if (op == 2 && stuck == clients.size()) {
            Connect(false);
        } else if (op == 2) {
            sent = MakeText(data, size, at, amount % 250, who & 1);
            sent.resize(FuzzSendOnce(clients[stuck].fd, sent));
            sender = clients[stuck].fd;
            FuzzClose(clients[stuck].fd, true);
            clients.erase(clients.begin() + stuck);
        } else if (op <= 5 && !readers.empty()) {
            size_t index = readers[(who >> 1) % readers.size()];
            sender = clients[index].fd;
            size_t length = amount < 250 ? amount : (size_t)RECV_BUF_SIZE + (amount - 249) * 100000;
            sent = MakeText(data, size, at, length, who & 1);
            clients[index].out += sent;
        } else if (op >= 6 && !clients.empty()) {
            size_t gone = who % clients.size();
            FuzzClose(clients[gone].fd, op >= 7);
            clients.erase(clients.begin() + gone);
        }
        Settle();
        if (op <= 2) // small socket buffers on the server's side, so that outboxes fill
            for (int j = 0; j < server.clientCount; j++)
                FuzzSetSendBuffer((int)server.clients[j].socket, 65536);
        CheckTable();
        CheckDelivery(sender, sent);
    }
    for (FuzzClient& client : clients)
        FuzzClose(client.fd, !client.reads);
    clients.clear();
    Settle();
    CheckTable();
    return 0;
}
