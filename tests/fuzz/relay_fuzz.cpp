// Drives the real connection loop and relay, pass by pass, through random connects, sends
// (NULs included, some above 1 MiB), closes and resets from clients on loopback, and checks
// the client table and what every reading client received after each step.
#include "../../src/relay/relay.h"  // first: the platform comes before the C library's headers

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_host.h"

namespace {

struct FuzzClient {
    int fd;
    std::string out, in;
    size_t checked;  // how much of in the checks have seen
};

ServerState server;
std::vector<FuzzClient> clients;

void Fail(const char* what)
{
    fprintf(stderr, "relay_fuzz: %s\n", what);
    abort();
}

// Runs passes and pumps every client until nothing moves: the server has dealt with all of it.
void Settle()
{
    for (int quiet = 0, rounds = 0; quiet < 3; rounds++) {
        if (rounds > 200000)
            Fail("the server did not settle");
        bool moved = false;
        for (size_t i = 0; i < clients.size();) {
            size_t before = clients[i].in.size() + clients[i].out.size();
            if (!FuzzPump(clients[i].fd, &clients[i].out, &clients[i].in)) {
                // refused (the table was full) or let go: it must be in no entry
                FuzzClose(clients[i].fd, false);
                clients.erase(clients.begin() + i);
                moved = true;
                continue;
            }
            moved |= clients[i].in.size() + clients[i].out.size() != before || !clients[i].out.empty();
            i++;
        }
        std::vector<int> readable{(int)server.listenSocket}, writable;
        for (int j = 0; j < server.clientCount; j++) {
            readable.push_back((int)server.clients[j].socket);
            if (server.clients[j].outbox.length > 0)
                writable.push_back((int)server.clients[j].socket);
        }
        if (FuzzAnyReady(readable, writable, moved ? 0 : 2)) {
            if (!RunPass(&server))
                Fail("the worker ended");
            moved = true;
        }
        quiet = moved ? 0 : quiet + 1;
    }
}

void CheckTable()
{
    if (server.clientCount < 0 || server.clientCount > MAX_CLIENTS)
        Fail("the table count is out of bounds");
    std::vector<SOCKET> seen;
    for (int j = 0; j < server.clientCount; j++) {
        SOCKET s = server.clients[j].socket;
        if (s == INVALID_SOCKET || s == server.listenSocket || std::count(seen.begin(), seen.end(), s))
            Fail("a table entry is invalid, the listener, or twice there");
        seen.push_back(s);
    }
    if ((size_t)server.clientCount != clients.size())
        Fail("the table does not hold exactly the connected clients");
}

// What each client received since the last check: whole units, the same for every receiver,
// none for the sender, and each a piece of what was sent in order (all of it if it had no NUL).
void CheckDelivery(int sender, const std::string& sent)
{
    std::string reference;
    bool received = false;
    for (size_t i = 0; i < clients.size(); i++) {
        std::string fresh = clients[i].in.substr(clients[i].checked);
        clients[i].checked = clients[i].in.size();
        if ((int)i == sender || sender < 0) {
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
    if (!reference.empty() && reference.back() != '\0')
        Fail("a unit arrived cut");
    std::string joined;
    size_t at = 0;
    for (size_t start = 0; start < reference.size();) {
        size_t end = reference.find('\0', start);
        std::string unit = reference.substr(start, end - start);
        at = sent.find(unit, at);
        if (at == std::string::npos)
            Fail("a unit is not a piece of what was sent, in order");
        at += unit.size();
        joined += unit;
        start = end + 1;
    }
    if (sent.find('\0') == std::string::npos && joined != sent)
        Fail("bytes of a text without NUL were lost");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (server.recvBuf == nullptr && !StartServer(&server, NULL))
        Fail("the server did not start on 127.0.0.1:7777");
    for (size_t at = 0; at + 3 <= size; at += 3) {
        uint8_t op = data[at] % 8, who = data[at + 1], amount = data[at + 2];
        int sender = -1;
        std::string sent;
        if (op <= 1 && clients.size() < MAX_CLIENTS + 2) {
            int fd = FuzzConnect();
            if (fd >= 0)
                clients.push_back({fd, "", "", 0});
        } else if (op <= 5 && !clients.empty()) {
            sender = who % clients.size();
            size_t length = amount < 250 ? amount : (size_t)RECV_BUF_SIZE + (amount - 249) * 100000;
            for (size_t i = 0; i < length; i++)
                sent += (char)data[(at + 3 + i) % size];
            clients[sender].out += sent;
        } else if (op <= 7 && !clients.empty()) {
            size_t gone = who % clients.size();
            FuzzClose(clients[gone].fd, op == 7);
            clients.erase(clients.begin() + gone);
        }
        Settle();
        CheckTable();
        CheckDelivery(sender, sent);
    }
    for (FuzzClient& client : clients)
        FuzzClose(client.fd, false);
    clients.clear();
    Settle();
    CheckTable();
    return 0;
}
