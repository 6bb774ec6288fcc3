/*
 * The gateway's accept loop: every connection that has a place goes to the HTTP server, on each
 * thread's io_context in turn; a failed accept waits.
 */
#include "listener.h"
#include "http_session.h"
#include "log_line.h"

#include <chrono>

/* After a failed accept (out of descriptors, mostly), the longest wait for a connection to close. */
constexpr std::chrono::seconds ACCEPT_PAUSE{1};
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
