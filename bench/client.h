// The load generator's TCP clients on 127.0.0.1:7777 and the epoll set that waits for them:
// a wake-up touches only the clients that are ready, however many are connected.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "report.h"

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since);

struct Client {
    int fd = -1;
    std::string in;           // received, not yet taken
    std::string out;          // to send, not yet taken by the socket
    bool open = true;         // false once the server has closed the connection
    bool watchingOut = false; // whether the poller also waits for room to send
};

// A connected non-blocking client with Nagle off (and the given receive buffer, if not 0).
Client Connect(int rcvbuf = 0);

// Sends what waits and reads what came; false once the server has closed the connection.
bool Pump(Client& c);

// Queues text on c and sends what the socket takes at once; the poller waits for room for the rest.
void Send(int poller, Client& c, const std::string& text);

// Sends all of size bytes of data on the non-blocking socket fd from the calling thread, waiting
// up to waitMs for room each time the socket is full; dies when a send fails or no room comes.
void SendAllOn(int fd, const char* data, size_t size, int waitMs);

// Sends all of text on c's socket from the calling thread, which may be another than the one
// that reads c, waiting for room as the socket needs; dies after 60 s without room.
void SendAll(const Client& c, const std::string& text);

// Takes the next whole unit from c.in, without its NUL; false while there is none.
bool TakeUnit(Client& c, std::string* unit);

// length bytes of fill, the last of them a NUL.
std::string Text(size_t length, char fill);

int NewPoller();
void Watch(int poller, Client& c);
void Unwatch(int poller, Client& c);

// Waits up to ms for the watched clients, pumps each that is ready (its open field tells
// whether the server still has it) and lists it in ready; returns how many are listed.
int WaitReady(int poller, int ms, Client** ready, int capacity);

// Sends text from sender and waits until the watched clients other than sender have taken
// receivers units between them; the time taken, or -1 after timeout seconds.
double RoundTrip(int poller, Client& sender, long receivers, const std::string& text, double timeout);

// Connects count clients, all watched by poller; returns once the server has them all: the
// last one sends a text, which every other receives only if the server accepted it, and so
// all before it. lastRcvbuf sets the receive buffer of the last one.
std::vector<Client> ConnectAll(int poller, int count, int lastRcvbuf = 0);
