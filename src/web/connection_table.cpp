/*
 * The bound on the gateway's open connections: the whole stays below the descriptor limit, one peer
 * address may hold half of it, and when all places are taken the idlest HTTP connection makes room,
 * so that idle connections, from one peer or many, never keep a person out.
 */
#include "gateway.h"
#include "log_line.h"
#include "web.h"

#include <algorithm>

/*
 * Descriptors kept for everything but the browsers' connections: the standard streams, the
 * listening socket, each thread's event queue, the signals, a name lookup, and connections that
 * are closing.
 */
constexpr size_t RESERVED_DESCRIPTORS = 64;
/* Open connections at most, whatever the descriptor limit: each costs memory, and 100 browsers need few. */
constexpr size_t MAX_CONNECTIONS = 4096;

void SetConnectionLimits(Gateway* gateway, size_t descriptors)
{
    size_t spare = descriptors > RESERVED_DESCRIPTORS ? descriptors - RESERVED_DESCRIPTORS : 0;
    /* Each browser's WebSocket brings a connection to the relay of its own. */
    size_t most = spare >= 2 * MAX_BROWSERS ? spare - MAX_BROWSERS : spare / 2;
    ConnectionTable& table = gateway->connections;
    table.most = std::clamp<size_t>(most, 2, MAX_CONNECTIONS);
    table.mostPerPeer = table.most / 2;
    std::string limit =
        descriptors == SIZE_MAX ? "no descriptor limit" : std::to_string(descriptors) + " descriptors";
    LogLine("At most " + std::to_string(table.most) + " connections at once, " +
            std::to_string(table.mostPerPeer) + " from any one address (" + limit + ").");
}

/* Takes the idlest HTTP connection off the list and has it closed. Returns false when there is none. */
static bool CloseIdlest(ConnectionTable* table)
{
    if (table->http.empty())
        return false;
    ConnectionPlace* idlest = table->http.front();
    table->http.pop_front();
    idlest->listed = false;
    idlest->close();
    if (!table->fullTold)
        LogLine("All " + std::to_string(table->most) +
                " connections are open: the idlest HTTP ones are closed to make room.");
    table->fullTold = true;
    return true;
}

Place TakeConnectionPlace(Gateway* gateway, const std::string& peer)
{
    ConnectionTable& table = gateway->connections;
    std::lock_guard<std::mutex> hold(table.lock);
    ConnectionTable::Peer& counted = table.peers[peer];
    if (counted.open >= table.mostPerPeer) {
        if (!counted.told)
            LogLine("Connections from " + peer + " are refused: it holds " + std::to_string(counted.open) +
                    ", its share.");
        counted.told = true;
        return nullptr;
    }
    if (table.open >= table.most && !CloseIdlest(&table)) {
        if (counted.open == 0)
            table.peers.erase(peer);
        return nullptr;
    }
    ++counted.open;
    ++table.open;
    Place place(new ConnectionPlace);
    place->gateway = gateway;
    place->peer = peer;
    return place;
}

/* Takes a place off the list of HTTP connections, if it is on it. Called with the table locked. */
static void Unlist(ConnectionTable* table, ConnectionPlace* place)
{
    if (place->listed)
        table->http.erase(place->where);
    place->listed = false;
}

void WaitsForRequest(ConnectionPlace* place)
{
    ConnectionTable& table = place->gateway->connections;
    std::lock_guard<std::mutex> hold(table.lock);
    Unlist(&table, place);
    place->where = table.http.insert(table.http.end(), place);
    place->listed = true;
}

void BecomesWebSocket(ConnectionPlace* place)
{
    ConnectionTable& table = place->gateway->connections;
    std::lock_guard<std::mutex> hold(table.lock);
    Unlist(&table, place);
}

ConnectionPlace::~ConnectionPlace()
{
    ConnectionTable& table = gateway->connections;
    {
        std::lock_guard<std::mutex> hold(table.lock);
        Unlist(&table, this);
        --table.open;
        auto counted = table.peers.find(peer);
        if (--counted->second.open == 0)
            table.peers.erase(counted);
        if (table.open <= table.most * 3 / 4)
            table.fullTold = false;
    }
    ConnectionClosed(gateway);
}
