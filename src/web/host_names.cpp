/* This machine's own names, under which browsers on the network may reach the gateway without --host. */
#include "host_names.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

/* The longest the canonical name is waited for at start: an absent or slow DNS delays the start no more,
   and a closing signal still ends the program within a second. */
constexpr std::chrono::milliseconds NAME_LOOKUP_TIME{500};

/* A lookup that may outlive its waiter: shared by both. */
struct NameLookup {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::string canonical;
};

/* Looks the name up with the system's resolver (hosts file, DNS) for its canonical name, into *lookup. */
static void LookUp(std::shared_ptr<NameLookup> lookup, std::string name)
{
    asio::io_context io{1};
    tcp::resolver resolver(io);
    boost::system::error_code error;
    auto results = resolver.resolve(tcp::v4(), name, "0", tcp::resolver::canonical_name, error);
    std::lock_guard<std::mutex> hold(lookup->lock);
    if (!error && !results.empty())
        lookup->canonical = results.begin()->host_name();
    lookup->finished = true;
    lookup->done.notify_all();
}

/* The canonical name of name, or "" when it has none, takes longer than NAME_LOOKUP_TIME, or no thread can look. */
static std::string CanonicalName(const std::string& name)
{
    auto lookup = std::make_shared<NameLookup>();
    try {
        std::thread(LookUp, lookup, name).detach();
    } catch (const std::system_error&) {
        return "";
    }
    std::unique_lock<std::mutex> hold(lookup->lock);
    lookup->done.wait_for(hold, NAME_LOOKUP_TIME, [&lookup] { return lookup->finished; });
    return lookup->canonical;
}

std::vector<std::string> OwnHostNames()
{
    boost::system::error_code error;
    std::string name = asio::ip::host_name(error);
    if (error || name.empty())
        return {};
    std::string canonical = CanonicalName(name);
    if (canonical.empty() || canonical == name)
        return {name};
    return {name, canonical};
}
