/* The gateway's accept loop: every connection goes to the HTTP server; a failed accept waits. */
#include "gateway.h"

#include <chrono>

/* After a failed accept (out of descriptors, mostly), the longest wait for a connection to close. */
constexpr std::chrono::seconds ACCEPT_PAUSE{1};

static void AcceptNext(Gateway* gateway);

/* Waits before the next accept: until a connection of ours closes, or the pause runs out. */
static void PauseAccepting(Gateway* gateway, const boost::system::error_code& error)
{
    LogLine("Cannot accept a connection (" + error.message() + "); waiting for one to close.");
    gateway->acceptPause.expires_after(ACCEPT_PAUSE);
    gateway->acceptPause.async_wait([gateway](const boost::system::error_code&) { AcceptNext(gateway); });
}

static void AcceptNext(Gateway* gateway)
{
    gateway->acceptor.async_accept([gateway](const boost::system::error_code& error, tcp::socket socket) {
        if (error == asio::error::operation_aborted)
            return;
        if (error) {
            PauseAccepting(gateway, error);
            return;
        }
        ServeHttp(gateway, std::move(socket));
        AcceptNext(gateway);
    });
}

void StartAccepting(Gateway* gateway)
{
    AcceptNext(gateway);
}

void ConnectionClosed(Gateway* gateway)
{
    gateway->acceptPause.cancel();
}
