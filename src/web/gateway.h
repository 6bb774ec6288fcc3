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
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

/* How many threads carry the connections, an io_context each: a few, as the hardware has them, at least one. */
unsigned GatewayThreads();

struct Gateway {
    asio::io_context io{1};              /* the accept loop, the signals, and a share of the connections */
    std::deque<asio::io_context> others; /* one for each further thread, with its share */
    unsigned nextContext = 0;            /* whose turn the next connection is; the accept loop's */
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptPause{io}; /* after a failed accept, until a connection closes */
    tcp::resolver::results_type relay;  /* the relay's addresses, looked up at start; read only */
    std::string relayName;              /* HOST:PORT as given, for what people read; read only */
    std::atomic<size_t> browsers{0};    /* WebSockets open or being opened, on all threads */
};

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

/* Serves HTTP requests on a new connection until it closes or becomes a WebSocket. */
void ServeHttp(Gateway* gateway, tcp::socket socket);

/*
 * Makes an upgrade request a browser's session: connects to the relay, then accepts the WebSocket
 * and carries texts both ways until either side leaves. The caller has counted it in browsers.
 */
void StartBrowser(Gateway* gateway, beast::tcp_stream stream, Request request);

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
