/*
 * What the running gateway owns: its one state record, the connection table, the browser count and
 * the accept pause, shared by the threads; each thread runs an io_context of its own, and each
 * connection is all on one of them. It knows nothing of the sessions that use it.
 */
#ifndef QUILLMOOT_GATEWAY_H
#define QUILLMOOT_GATEWAY_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace boost::asio::ssl {
class context;
}

/* How many threads carry the connections, an io_context each: a few, as the hardware has them, at least one. */
unsigned GatewayThreads();

struct ConnectionPlace;

/*
 * The connections open on the browsers' side, HTTP and WebSocket, on all threads: how many, and
 * from which peer address, bounded below the descriptor limit; and the HTTP ones, idlest first.
 */
struct ConnectionTable {
    std::mutex lock;
    size_t most = 0;        /* open at once, at most; set at start */
    size_t mostPerPeer = 0; /* of them from one peer address */
    size_t open = 0;
    struct Peer {
        size_t open = 0;
        bool told = false; /* the journal has said that it holds its share */
    };
    std::unordered_map<std::string, Peer> peers;
    std::list<ConnectionPlace*> http; /* by the time each last began to wait for a request */
    bool fullTold = false;            /* the journal has said that idle ones are closed for room */
};

struct Gateway {
    asio::io_context io{1};              /* the accept loop, the signals, and a share of the connections */
    std::deque<asio::io_context> others; /* one for each further thread, with its share */
    unsigned nextContext = 0;            /* whose turn the next connection is; the accept loop's */
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptPause{io}; /* after a failed accept, until a connection closes */
    tcp::resolver::results_type relay;  /* the relay's addresses, looked up at start; read only */
    std::string relayName;              /* HOST:PORT as given, for what people read; read only */
    std::atomic<size_t> browsers{0};    /* WebSockets open or being opened, on all threads */
    std::vector<std::string> hostNames; /* what Host may name besides IP addresses and localhost; read only */
    ConnectionTable connections;
    std::string tlsCert, tlsKey;             /* the PEM files, as given; empty without TLS; read only */
    std::mutex tlsLock;                      /* over tls */
    std::shared_ptr<asio::ssl::context> tls; /* what a new connection's TLS is made from; none without TLS */
};

/*
 * One connection's place in gateway->connections, counted for its peer while it lives; its
 * destruction gives the place back and lets a paused accept try again.
 */
struct ConnectionPlace {
    Gateway* gateway;
    std::string peer;
    std::function<void()> close; /* closes an HTTP connection, from any thread; set before it waits */
    bool listed = false;         /* in the table's http list, at where */
    std::list<ConnectionPlace*>::iterator where;
    ~ConnectionPlace();
};
using Place = std::unique_ptr<ConnectionPlace>;

/*
 * Sets how many connections may be open, and from one peer, when the process may hold this many
 * descriptors; says so in the journal.
 */
void SetConnectionLimits(Gateway* gateway, size_t descriptors);

/*
 * A place for a new connection from this peer address; when all are taken, the idlest HTTP
 * connection is closed to make room. Returns nullptr when the peer holds its share already, or
 * when no HTTP connection is left to close.
 */
Place TakeConnectionPlace(Gateway* gateway, const std::string& peer);

/* The HTTP connection waits for a request from now on: of all, it is the last to be closed for room. */
void WaitsForRequest(ConnectionPlace* place);

/* The connection is a browser's WebSocket from now on: never closed for room. */
void BecomesWebSocket(ConnectionPlace* place);

/* Counts one more browser. Returns false, counting none, when MAX_BROWSERS are counted already. */
bool TakeBrowserPlace(Gateway* gateway);

/* Counts one browser less. Returns how many are left. */
size_t LeaveBrowserPlace(Gateway* gateway);

/* Tells the accept loop that a connection closed, so a paused accept may try again; from any thread. */
void ConnectionClosed(Gateway* gateway);

#endif
