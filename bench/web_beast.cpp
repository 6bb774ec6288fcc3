/* The web load client's connections on Boost.Beast, an io_context and thread each for a share of them. */
#include "report.h"
#include "web_load.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Opens the connections with blocking calls, then reads and writes them asynchronously on up to
// MAX_THREADS threads. A connection stays with one io_context, which one thread runs, so its
// handlers never overlap and Peer needs no lock. What a read brings goes to the load's closed
// loop, which may answer by calling Send from that thread for a connection of another. Open must
// finish before Start, and the threads must be joined after Stop before the connections are
// destroyed.
struct Peer {
    explicit Peer(asio::io_context& io) : ws(io)
    {
    }
    websocket::stream<beast::tcp_stream> ws; /* RAW uses its TCP stream alone */
    beast::flat_buffer in;
    // Asio does not copy what it sends, so this must stay unchanged until the write completes. It
    // does: the round waits for that completion, and no later Send comes before it.
    std::string out; /* being sent */
};

class BeastConnections : public Connections {
  public:
    explicit BeastConnections(Load* load) : load_(load)
    {
    }
    void Open(unsigned short port, size_t count);
    void Start() override;
    void Send(size_t index, std::string message) override;
    void Stop() override;

  private:
    void Read(size_t index);

    Load* load_;
    // Declared before peers_ so that it is destroyed after them: a stream must not outlive its
    // context.
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<std::unique_ptr<Peer>> peers_;
};

/* Opens count connections to 127.0.0.1:port, spread over the threads' contexts; dies on failure. */
void BeastConnections::Open(unsigned short port, size_t count)
{
    // With 10 connections there are 4 contexts, and context 0 gets connections 0, 4 and 8; with 3
    // there are only 3.
    for (size_t i = 0; i < std::min(count, MAX_THREADS); i++)
        contexts_.push_back(std::make_unique<asio::io_context>(1));
    tcp::endpoint gateway(asio::ip::make_address_v4("127.0.0.1"), port);
    for (size_t i = 0; i < count; i++) {
        auto peer = std::make_unique<Peer>(*contexts_[i % contexts_.size()]);
        beast::error_code error;
        peer->ws.next_layer().connect(gateway, error);
        if (error)
            Die(("cannot connect to port " + std::to_string(port) + ": " + error.message()).c_str());
        // Without this the kernel may hold a short text back to join it with later ones, which
        // would show up as latency.
        peer->ws.next_layer().socket().set_option(tcp::no_delay(true));
        // Must precede the handshake, whose request the decorator changes.
        if (load_->kind == Kind::WEBSOCKIFY)
            peer->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
                request.set(beast::http::field::sec_websocket_protocol, "binary");
            }));
        if (load_->kind != Kind::RAW) {
            peer->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws", error);
            if (error)
                Die(("the WebSocket handshake failed: " + error.message()).c_str());
            peer->ws.binary(load_->kind == Kind::WEBSOCKIFY);
        }
        peers_.push_back(std::move(peer));
    }
}

/* Reads peer index until the connection ends, which ends the benchmark unless it is over. */
void BeastConnections::Read(size_t index)
{
    Peer& peer = *peers_[index];
    auto onRead = [this, index](const beast::error_code& error, size_t size) {
        // A cancelled read is not a lost connection, so it ends the chain of reads without ending
        // the benchmark.
        if (error == asio::error::operation_aborted)
            return;
        if (error)
            Die(("a connection ended: " + error.message()).c_str());
        beast::flat_buffer& in = peers_[index]->in;
        // A raw read only fills the prepared space, and commit makes it readable; the WebSocket
        // read commits by itself.
        if (load_->kind == Kind::RAW)
            in.commit(size);
        auto data = in.data();
        if (load_->kind == Kind::QUILLMOOT)
            TookText(load_, index, (const char*)data.data(), data.size());
        else
            SplitStream(load_, index, (const char*)data.data(), data.size());
        // Nothing is lost by emptying the buffer, as SplitStream keeps an unfinished text in
        // load->partial. Left in, the old bytes would come again before the next message.
        in.consume(in.size());
        Read(index);
    };
    if (load_->kind == Kind::RAW)
        peer.ws.next_layer().async_read_some(peer.in.prepare(65536), onRead);
    else
        peer.ws.async_read(peer.in, onRead);
}

void BeastConnections::Start()
{
    // The first reads are queued while no thread runs yet, so nothing races with this loop.
    for (size_t i = 0; i < peers_.size(); i++)
        Read(i);
    for (auto& context : contexts_)
        load_->threads.emplace_back([io = context.get()] {
            // run() returns once it has no work; the guard keeps the thread there until Stop.
            auto busy = asio::make_work_guard(*io);
            io->run();
        });
}

/* Sends on the sender's own thread. */
void BeastConnections::Send(size_t index, std::string message)
{
    Peer& sender = *peers_[index];
    // The caller may be the main thread or another context's, and a stream must not be used from
    // two threads at once, hence the post. The reference holds because peers_ does not change
    // after Open.
    asio::post(sender.ws.get_executor(), [this, &sender, message = std::move(message)]() mutable {
        sender.out = std::move(message);
        auto sent = [this](const beast::error_code& error, size_t) {
            if (error)
                Die(("a send failed: " + error.message()).c_str());
            Arrived(load_);
        };
        // Taken here, not in the caller, so that the wait for this thread is not counted as
        // latency.
        load_->sentNs.store(NowNs());
        if (load_->kind == Kind::RAW)
            asio::async_write(sender.ws.next_layer(), asio::buffer(sender.out), sent);
        else
            sender.ws.async_write(asio::buffer(sender.out), sent);
    });
}

void BeastConnections::Stop()
{
    // Makes run() return soon without waiting for it; reads still pending never reach their
    // handler.
    for (auto& context : contexts_)
        context->stop();
}

} // namespace

std::unique_ptr<Connections> ConnectBeast(Load* load, unsigned short port, size_t count)
{
    auto connections = std::make_unique<BeastConnections>(load);
    connections->Open(port, count);
    return connections;
}
