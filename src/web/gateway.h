/*
 * The running gateway: its one state record and the parts that serve connections, on a few threads;
 * each thread runs an io_context of its own, and each connection is all on one of them.
 */
#ifndef QUILLMOOT_GATEWAY_H
#define QUILLMOOT_GATEWAY_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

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
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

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

/*
 * Raises the process's soft limit on open descriptors to its hard limit, where the system has
 * one. Returns how many descriptors it may hold, SIZE_MAX when there is no limit.
 */
size_t RaiseDescriptorLimit();

/*
 * Writes what standard error takes at once, without waiting for more room where the system can
 * tell. Returns how many bytes went.
 */
size_t WriteStandardErrorNow(const char* data, size_t size);

/* This machine's own names: its host name, and its canonical name when that is found within a moment. */
std::vector<std::string> OwnHostNames();

/* Counts one more browser. Returns false, counting none, when MAX_BROWSERS are counted already. */
bool TakeBrowserPlace(Gateway* gateway);

/* Counts one browser less. Returns how many are left. */
size_t LeaveBrowserPlace(Gateway* gateway);

/*
 * Accepts connections until the io_context stops, handing them to the threads' io_contexts in turn; a
 * failed accept waits for a connection to close.
 */
void StartAccepting(Gateway* gateway);

/* Tells the accept loop that a connection closed, so a paused accept may try again; from any thread. */
void ConnectionClosed(Gateway* gateway);

/* Serves HTTP requests on a new connection, in its place, until it closes or becomes a WebSocket. */
void ServeHttp(Gateway* gateway, tcp::socket socket, Place place);

/*
 * Makes an upgrade request a browser's session: connects to the relay, then accepts the WebSocket
 * and carries texts both ways until either side leaves. The caller has counted it in browsers.
 */
void StartBrowser(Gateway* gateway, beast::tcp_stream stream, Request request, Place place);

/*
 * A response with the headers every response carries (the page's security policy among them), the
 * given content type and body, for a request of this HTTP version.
 */
http::response<http::string_body> MakeResponse(http::status status, const char* contentType, std::string body,
                                               unsigned version);

/* A plain-text response that says why, and asks for the connection to be closed. */
http::response<http::string_body> MakeRefusal(http::status status, const std::string& why, unsigned version);

/* One line for the journal, on standard error; written by a thread of its own, never waited for. */
void LogLine(const std::string& line);

/* Waits, at most bound, until every line logged so far is written. */
void FlushLog(std::chrono::milliseconds bound);

/* "ADDRESS:PORT" of a connection's far end, or "?" once it is gone. */
std::string PeerName(const tcp::socket& socket);

#endif
