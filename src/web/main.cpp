/*
 * quillmoot-web's entry: the command line, the relay's address, the TLS certificate, the listening
 * socket, then the io_context threads.
 */
#include "gateway.h"
#include "host_names.h"
#include "listener.h"
#include "log_line.h"
#include "os.h"
#include "serving_urls.h"
#include "web.h"

#ifdef QM_TLS
#include "tls.h"
#endif

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

/* Writes a fault of the start on standard error. Returns the exit code 2, as for bad usage. */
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

/*
 * Starts a thread for each of gateway->others until one cannot be made; those left without one are
 * dropped before any connection is dealt to them, and the journal says so once.
 */
static std::vector<std::thread> StartThreads(Gateway* gateway)
{
    std::vector<std::thread> threads;
    size_t wanted = gateway->others.size() + 1;
    std::string failure;
    for (asio::io_context& other : gateway->others) {
        try {
            threads.emplace_back([&other] {
                auto keepRunning = asio::make_work_guard(other);
                other.run();
            });
        } catch (const std::system_error& error) {
            failure = error.what();
            break;
        }
    }
    while (gateway->others.size() > threads.size())
        gateway->others.pop_back();
    if (!failure.empty())
        LogLine("Running on " + std::to_string(threads.size() + 1) + " of " + std::to_string(wanted) +
                " threads: no further one could be made (" + failure + ").");
    return threads;
}

/* Runs gateway->io on this thread until it stops, then waits for the other threads to end. */
static void RunThreads(Gateway* gateway, std::vector<std::thread>* threads)
{
    gateway->io.run();
    for (std::thread& thread : *threads)
        thread.join();
}

/* Stops every thread's io_context. */
static void StopThreads(Gateway* gateway)
{
    gateway->io.stop();
    for (asio::io_context& other : gateway->others)
        other.stop();
}

/* Ends the run on the next closing signal; with TLS, SIGHUP reloads the certificate instead. */
static void WaitForSignal(Gateway* gateway, asio::signal_set* signals)
{
    signals->async_wait([gateway, signals]([[maybe_unused]] const boost::system::error_code& error,
                                           [[maybe_unused]] int number) {
#ifdef QM_TLS
        if (!error && number == SIGHUP && !gateway->tlsCert.empty()) {
            ReloadTls(gateway);
            WaitForSignal(gateway, signals);
            return;
        }
#endif
        StopThreads(gateway);
    });
}

/* Takes the signals: Ctrl+C, and on POSIX SIGTERM and SIGHUP too. */
static void TakeSignals(Gateway* gateway, asio::signal_set* signals)
{
    boost::system::error_code ignored;
    signals->add(SIGINT, ignored);
    signals->add(SIGTERM, ignored);
#ifdef _WIN32
    signals->add(SIGBREAK, ignored);
#else
    signals->add(SIGHUP, ignored);
#endif
    WaitForSignal(gateway, signals);
}

/* Loads the certificate and key given, when they are. Returns "" or what is wrong with them. */
static std::string StartTls(Gateway* gateway, const WebArgs& args)
{
    if (args.tlsCert.empty())
        return "";
#ifdef QM_TLS
    std::string error;
    gateway->tlsCert = args.tlsCert;
    gateway->tlsKey = args.tlsKey;
    gateway->tls = LoadTls(args.tlsCert, args.tlsKey, &error);
    return error;
#else
    (void)gateway;
    return "this build has no TLS: put it behind a TLS proxy (see the README)";
#endif
}

int main(int argc, char** argv)
{
    WebArgs args;
    CommandLineOutcome outcome = ParseWebArguments(argc, argv, &args);
    int answered =
        AnswerCommandLine(outcome, "quillmoot-web", WebUsageText(), QM_VERSION, nullptr, args.error);
    if (answered >= 0)
        return answered;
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
    std::string failure = StartTls(&gateway, args);
    if (failure.empty())
        failure = Listen(&gateway, args);
    if (!failure.empty())
        return Fail(failure);
    static asio::signal_set& signals = *new asio::signal_set(gateway.io);
    TakeSignals(&gateway, &signals);
    gateway.hostNames = args.hostNames;
    for (const std::string& name : OwnHostNames())
        gateway.hostNames.push_back(name);
    SetConnectionLimits(&gateway, RaiseDescriptorLimit());
    std::vector<std::thread> threads = StartThreads(&gateway);
    StartAccepting(&gateway);
    LogLine("Serving the chat page on " +
            ServingUrls(gateway.tls ? "https" : "http", args.listenAddress, args.listenPort) +
            " for the relay at " + gateway.relayName + ".");
    RunThreads(&gateway, &threads);
    LogLine("Stopped.");
    FlushLog(std::chrono::milliseconds(500));
    return 0;
}
