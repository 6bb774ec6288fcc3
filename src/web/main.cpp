/* quillmoot-web's entry: the command line, the relay's address, the listening socket, then the io_context threads. */
#include "gateway.h"
#include "serving_urls.h"
#include "web.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

/* Writes a fault of the command line or the start on standard error. Returns the exit code 2. */
static int Fail(const std::string& why)
{
    std::fprintf(stderr, "quillmoot-web: %s\n", why.c_str());
    return 2;
}

/* Opens the listening socket. Returns "" or what failed. */
static std::string Listen(Gateway* gateway, const WebArgs& args)
{
    boost::system::error_code error;
    tcp::endpoint endpoint(asio::ip::make_address_v4(args.listenAddress, error), args.listenPort);
    if (!error)
        gateway->acceptor.open(endpoint.protocol(), error);
#ifndef _WIN32
    /* A restart binds again at once, past the last run's closing connections; Windows would let
       another program bind the same port with this. */
    if (!error)
        gateway->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
    if (!error)
        gateway->acceptor.bind(endpoint, error);
    if (!error)
        gateway->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return "cannot listen on " + args.listenAddress + ":" + std::to_string(args.listenPort) + ": " +
               error.message();
    return "";
}

/* Runs gateway->io on this thread and each of gateway->others on a thread of its own, until they stop. */
static void RunThreads(Gateway* gateway)
{
    std::vector<std::thread> threads;
    for (asio::io_context& other : gateway->others)
        threads.emplace_back([&other] {
            auto keepRunning = asio::make_work_guard(other);
            other.run();
        });
    gateway->io.run();
    for (std::thread& thread : threads)
        thread.join();
}

/* Stops every thread's io_context. */
static void StopThreads(Gateway* gateway)
{
    gateway->io.stop();
    for (asio::io_context& other : gateway->others)
        other.stop();
}

/* Ends the run on the closing signals: Ctrl+C, and on POSIX SIGTERM and SIGHUP too. */
static void StopOnSignals(Gateway* gateway, asio::signal_set* signals)
{
    boost::system::error_code ignored;
    signals->add(SIGINT, ignored);
    signals->add(SIGTERM, ignored);
#ifdef _WIN32
    signals->add(SIGBREAK, ignored);
#else
    signals->add(SIGHUP, ignored);
#endif
    signals->async_wait([gateway](const boost::system::error_code&, int) { StopThreads(gateway); });
}

int main(int argc, char** argv)
{
    WebArgs args;
    switch (ParseWebArguments(argc, argv, &args)) {
        case WEB_HELP:
            std::fputs(WebUsageText(), stdout);
            return 0;
        case WEB_VERSION:
            std::printf("quillmoot-web %s\n", QM_VERSION);
            return 0;
        case WEB_WRONG:
            return Fail(args.error + " (see quillmoot-web --help)");
        case WEB_RUN:
            break;
    }
    /* Never destroyed: the sessions left at the end are the system's to close, with the process. */
    static Gateway& gateway = *new Gateway;
    for (unsigned n = 1; n < GatewayThreads(); ++n)
        gateway.others.emplace_back(1);
    gateway.relayName = args.relayHost + ":" + std::to_string(args.relayPort);
    boost::system::error_code error;
    tcp::resolver resolver(gateway.io);
    gateway.relay = resolver.resolve(tcp::v4(), args.relayHost, std::to_string(args.relayPort), error);
    if (error)
        return Fail("cannot find the relay host " + args.relayHost + ": " + error.message());
    std::string failure = Listen(&gateway, args);
    if (!failure.empty())
        return Fail(failure);
    static asio::signal_set& signals = *new asio::signal_set(gateway.io);
    StopOnSignals(&gateway, &signals);
    StartAccepting(&gateway);
    LogLine("Serving the chat page on " + ServingUrls(args.listenAddress, args.listenPort) +
            " for the relay at " + gateway.relayName + ".");
    RunThreads(&gateway);
    LogLine("Stopped.");
    FlushLog(std::chrono::milliseconds(500));
    return 0;
}
