/* What the gateway owns beside its connection table: how many threads it runs, the browser count, the accept pause. */
#include "gateway.h"
#include "web.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <thread>

/*
 * At most this many io_context threads: two write a text's copies to many browsers side by side as
 * fast as four did, and each finds the next relay connection ready more often, so it sleeps and
 * is woken less: at 50 browsers, 4 context switches per text instead of 22.
 */
constexpr unsigned MAX_GATEWAY_THREADS = 2;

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

void ConnectionClosed(Gateway* gateway)
{
    asio::post(gateway->io, [gateway] { gateway->acceptPause.cancel(); });
}
