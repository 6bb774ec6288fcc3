/*
 * The gateway's accept loop: every connection that has a place goes to the HTTP server, on each
 * thread's io_context in turn; a failed accept waits. And the browser count, shared by all threads.
 */
#include "gateway.h"
#include "web.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

/* After a failed accept (out of descriptors, mostly), the longest wait for a connection to close. */
constexpr std::chrono::seconds ACCEPT_PAUSE{1};
/* At most this many io_context threads: enough to write a text's copies to many browsers side by side. */
constexpr unsigned MAX_GATEWAY_THREADS = 4;

unsigned GatewayThreads()
{
    return std::clamp(std::thread::hardware_concurrency(), 1u, MAX_GATEWAY_THREADS);
}

bool TakeBrowserPlace(Gateway* gateway)
{
    size_t counted = gateway->browsers.load();
    do {
        if (counted >= MAX_BROWSERS)
            return false;
    } while (!gateway->browsers.compare_exchange_weak(counted, counted + 1));
    return true;
}

size_t LeaveBrowserPlace(Gateway* gateway)
{
    return gateway->browsers.fetch_sub(1) - 1;
}

static void AcceptNext(Gateway* gateway);

/* The io_context whose turn the next connection is. */
static asio::io_context& NextContext(Gateway* gateway)
{
    unsigned turn = gateway->nextContext++ % (gateway->others.size() + 1);
    return turn == 0 ? gateway->io : gateway->others[turn - 1];
}

/* Waits before the next accept: until a connection of ours closes, or the pause runs out. */
static void PauseAccepting(Gateway* gateway, const boost::system::error_code& error)
{
    LogLine("Cannot accept a connection (" + error.message() + "); waiting for one to close.");
    gateway->acceptPause.expires_after(ACCEPT_PAUSE);
    gateway->acceptPause.async_wait([gateway](const boost::system::error_code&) { AcceptNext(gateway); });
}

/* Serves a new connection in a place of its own, or closes it at once when its peer has none. */
static void Admit(Gateway* gateway, tcp::socket socket)
{
    boost::system::error_code error;
    tcp::endpoint peer = socket.remote_endpoint(error);
    Place place = error ? nullptr : TakeConnectionPlace(gateway, peer.address().to_string());
    if (place)
        ServeHttp(gateway, std::move(socket), std::move(place));
}

static void AcceptNext(Gateway* gateway)
{
    gateway->acceptor.async_accept(NextContext(gateway),
                                   [gateway](const boost::system::error_code& error, tcp::socket socket) {
                                       if (error == asio::error::operation_aborted)
                                           return;
                                       if (error) {
                                           PauseAccepting(gateway, error);
                                           return;
                                       }
                                       Admit(gateway, std::move(socket));
                                       AcceptNext(gateway);
                                   });
}

void StartAccepting(Gateway* gateway)
{
    AcceptNext(gateway);
}

void ConnectionClosed(Gateway* gateway)
{
    asio::post(gateway->io, [gateway] { gateway->acceptPause.cancel(); });
}
