/*
 * The web load client's connections on plain sockets: a WebSocket client of its own (the handshake,
 * frames out under a fixed mask, frames in with large reads), each connection read by one of a few
 * epoll threads, so that what it costs per text is little beside a gateway's.
 */
#include "client.h"
#include "loopback.h"
#include "report.h"
#include "web_load.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/* Each read asks for this much, so that one read takes whatever has come. */
constexpr size_t READ_SIZE = 65536;
/* A message larger than this from a gateway ends the benchmark: its texts are short. */
constexpr uint64_t MESSAGE_LIMIT = 1 << 20;
/* The handshake's answer, and a send the kernel has no room for, wait at most this long. */
constexpr int WAIT_MS = 5000;
/* How long a thread's wait for its connections lasts at most, so that it sees Stop soon. */
constexpr int POLL_MS = 100;
/* The RFC requires a client's frames to be masked; a key of its own per frame buys nothing here. */
constexpr unsigned char MASK[4] = {0x5a, 0x3c, 0xa5, 0x96};

enum Opcode {
    CONTINUATION = 0,
    TEXT = 1,
    BINARY = 2,
    CLOSE = 8,
    PING = 9,
    PONG = 10
};

struct Peer {
    int fd = -1;
    std::string pending; /* the bytes of a frame not whole yet */
    std::string message; /* a message whose last frame has not come yet */
    std::string frame;   /* being sent; its capacity kept from one text to the next */
    std::mutex writing;  /* a round's text and a pong may go out from two threads */
};

/* Sends payload in one masked frame of the opcode (or as it is for a raw TCP client). */
void SendFrame(Peer* peer, bool raw, int opcode, const char* payload, size_t size)
{
    std::lock_guard<std::mutex> hold(peer->writing);
    std::string& frame = peer->frame;
    frame.clear();
    if (raw) {
        frame.append(payload, size);
    } else {
        frame.push_back((char)(0x80 | opcode));
        if (size < 126) {
            frame.push_back((char)(0x80 | size));
        } else if (size <= 0xffff) {
            frame.push_back((char)(0x80 | 126));
            frame.push_back((char)(size >> 8));
            frame.push_back((char)size);
        } else {
            frame.push_back((char)(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.push_back((char)((uint64_t)size >> shift));
        }
        frame.append((const char*)MASK, sizeof MASK);
        for (size_t i = 0; i < size; i++)
            frame.push_back((char)(payload[i] ^ MASK[i % 4]));
    }
    SendAllOn(peer->fd, frame.data(), frame.size(), WAIT_MS);
}

std::string Base64(const unsigned char* data, size_t size)
{
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    text.resize(EVP_EncodeBlock((unsigned char*)text.data(), data, (int)size));
    return text;
}

/* The Sec-WebSocket-Accept a server owes a key. */
std::string AcceptFor(const std::string& key)
{
    std::string keyed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1((const unsigned char*)keyed.data(), keyed.size(), digest);
    return Base64(digest, sizeof digest);
}

/* The value of the header named in an HTTP head ("" when it is not there), without surrounding blanks. */
std::string HeaderValue(const std::string& head, const char* name)
{
    size_t length = strlen(name);
    for (size_t line = head.find("\r\n"); line != std::string::npos; line = head.find("\r\n", line + 2)) {
        const char* at = head.c_str() + line + 2;
        if (strncasecmp(at, name, length) != 0 || at[length] != ':')
            continue;
        size_t begin = head.find_first_not_of(" \t", line + 2 + length + 1);
        size_t end = head.find("\r\n", line + 2);
        if (begin == std::string::npos || begin >= end)
            return "";
        return head.substr(begin, head.find_last_not_of(" \t", end - 1) + 1 - begin);
    }
    return "";
}

/*
 * Upgrades fd to a WebSocket as a page of the gateway's own origin would, and checks the answer; what
 * came after the answer's head goes into *early. Dies when the gateway does not agree.
 */
void Handshake(int fd, unsigned short port, Kind kind, std::string* early)
{
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1)
        Die("no random bytes for the WebSocket key");
    std::string key = Base64(nonce, sizeof nonce);
    std::string host = "127.0.0.1:" + std::to_string(port);
    std::string request = "GET /ws HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\n" +
                          (kind == Kind::WEBSOCKIFY ? "Sec-WebSocket-Protocol: binary\r\n" : "") + "\r\n";
    SendAllOn(fd, request.data(), request.size(), WAIT_MS);
    std::string answer;
    size_t end;
    while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
        char bytes[4096];
        pollfd ready{fd, POLLIN, 0};
        ssize_t got = poll(&ready, 1, WAIT_MS) == 1 ? recv(fd, bytes, sizeof bytes, 0) : -1;
        if (got <= 0 || answer.size() > 16384)
            Die("the gateway did not answer the WebSocket handshake");
        answer.append(bytes, got);
    }
    std::string head = answer.substr(0, end + 2);
    if (head.compare(0, 13, "HTTP/1.1 101 ") != 0)
        Die(("the WebSocket handshake was refused: " + head.substr(0, head.find('\r'))).c_str());
    if (HeaderValue(head, "Sec-WebSocket-Accept") != AcceptFor(key))
        Die("the gateway's Sec-WebSocket-Accept does not match the key");
    *early = answer.substr(end + 4);
}

/* Opens a connection to 127.0.0.1:port with TCP_NODELAY, upgraded unless kind is RAW; non-blocking. */
int Dial(unsigned short port, Kind kind, std::string* early)
{
    int fd = ConnectLoopback(port, 0);
    if (fd < 0)
        Die(("cannot connect to port " + std::to_string(port) + ": " + strerror(errno)).c_str());
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (kind != Kind::RAW)
        Handshake(fd, port, kind, early);
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
}

class PlainConnections : public Connections {
  public:
    explicit PlainConnections(Load* load) : load_(load)
    {
    }
    ~PlainConnections() override;
    void Open(unsigned short port, size_t count);
    void Start() override;
    void Send(size_t index, std::string message) override;
    void Stop() override;

  private:
    void Poll(int epoll);
    void ReadFrom(size_t index, char* buffer);
    size_t TakeFrames(size_t index, const char* data, size_t size);
    void TakeFrame(size_t index, bool last, int opcode, const char* payload, size_t size);
    void TakeMessage(size_t index, const char* payload, size_t size);

    Load* load_;
    std::vector<int> epolls_;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::atomic<bool> stopping_{false};
};

PlainConnections::~PlainConnections()
{
    for (auto& peer : peers_)
        close(peer->fd);
    for (int epoll : epolls_)
        close(epoll);
}

/* Opens count connections, dealt out in turn among the threads' epolls; dies on failure. */
void PlainConnections::Open(unsigned short port, size_t count)
{
    for (size_t i = 0; i < std::min(count, MAX_THREADS); i++)
        epolls_.push_back(epoll_create1(EPOLL_CLOEXEC));
    for (size_t i = 0; i < count; i++) {
        auto peer = std::make_unique<Peer>();
        peer->fd = Dial(port, load_->kind, &peer->pending);
        epoll_event wanted{};
        wanted.events = EPOLLIN;
        wanted.data.u64 = i;
        if (epoll_ctl(epolls_[i % epolls_.size()], EPOLL_CTL_ADD, peer->fd, &wanted) != 0)
            Die(("epoll_ctl: " + std::string(strerror(errno))).c_str());
        peers_.push_back(std::move(peer));
    }
}

void PlainConnections::Start()
{
    for (size_t i = 0; i < peers_.size(); i++)
        if (!peers_[i]->pending.empty()) /* frames that came with the handshake's answer */
            peers_[i]->pending.erase(0, TakeFrames(i, peers_[i]->pending.data(), peers_[i]->pending.size()));
    for (int epoll : epolls_)
        load_->threads.emplace_back([this, epoll] { Poll(epoll); });
}

/*
 * Sends on the calling thread: a short text goes out in one send, whichever thread that is. The send
 * is counted before it is written: nothing can arrive before it, so counting it never ends the round,
 * and the next round never starts inside this one's call.
 */
void PlainConnections::Send(size_t index, std::string message)
{
    load_->sentNs.store(NowNs());
    Arrived(load_);
    int opcode = load_->kind == Kind::WEBSOCKIFY ? BINARY : TEXT;
    SendFrame(peers_[index].get(), load_->kind == Kind::RAW, opcode, message.data(), message.size());
}

void PlainConnections::Stop()
{
    stopping_.store(true);
}

/* Reads the connections of one epoll until Stop. */
void PlainConnections::Poll(int epoll)
{
    std::vector<char> buffer(READ_SIZE);
    epoll_event ready[64];
    while (!stopping_.load()) {
        int count = epoll_wait(epoll, ready, 64, POLL_MS);
        if (count < 0 && errno != EINTR)
            Die(("epoll_wait: " + std::string(strerror(errno))).c_str());
        for (int i = 0; i < count; i++)
            ReadFrom(ready[i].data.u64, buffer.data());
    }
}

/* One large read from connection index, and whatever whole texts or frames it completes. */
void PlainConnections::ReadFrom(size_t index, char* buffer)
{
    Peer& peer = *peers_[index];
    ssize_t got = recv(peer.fd, buffer, READ_SIZE, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0 && !stopping_.load())
        Die(got == 0 ? "a connection ended"
                     : ("a connection ended: " + std::string(strerror(errno))).c_str());
    if (got <= 0)
        return;
    if (load_->kind == Kind::RAW) {
        SplitStream(load_, index, buffer, got);
    } else if (peer.pending.empty()) {
        size_t taken = TakeFrames(index, buffer, got);
        peer.pending.assign(buffer + taken, got - taken);
    } else {
        peer.pending.append(buffer, got);
        peer.pending.erase(0, TakeFrames(index, peer.pending.data(), peer.pending.size()));
    }
}

/* Takes the whole frames at the start of data; returns how many bytes they took. */
size_t PlainConnections::TakeFrames(size_t index, const char* data, size_t size)
{
    size_t at = 0;
    for (;;) {
        const unsigned char* frame = (const unsigned char*)data + at;
        size_t left = size - at;
        if (left < 2)
            return at;
        if (frame[1] & 0x80)
            Die("the gateway sent a masked frame");
        uint64_t length = frame[1] & 0x7f;
        size_t head = length == 126 ? 4 : length == 127 ? 10 : 2;
        if (left < head)
            return at;
        if (head > 2)
            length = 0;
        for (size_t i = 2; i < head; i++)
            length = length << 8 | frame[i];
        if (length > MESSAGE_LIMIT)
            Die("the gateway sent a frame of more than a megabyte");
        if (left - head < length)
            return at;
        TakeFrame(index, frame[0] & 0x80, frame[0] & 0x0f, (const char*)frame + head, length);
        at += head + length;
    }
}

/* Acts on one frame: a message's (whole, or a part), a ping, a pong or a close. */
void PlainConnections::TakeFrame(size_t index, bool last, int opcode, const char* payload, size_t size)
{
    Peer& peer = *peers_[index];
    switch (opcode) {
        case TEXT:
        case BINARY:
        case CONTINUATION:
            if (last && peer.message.empty()) {
                TakeMessage(index, payload, size);
                return;
            }
            if (peer.message.size() + size > MESSAGE_LIMIT)
                Die("the gateway sent a message of more than a megabyte");
            peer.message.append(payload, size);
            if (last) {
                TakeMessage(index, peer.message.data(), peer.message.size());
                peer.message.clear();
            }
            return;
        case PING:
            SendFrame(&peer, false, PONG, payload, size);
            return;
        case PONG:
            return;
        case CLOSE:
            SendFrame(&peer, false, CLOSE, payload, std::min<size_t>(size, 2));
            if (!stopping_.load())
                Die("a connection ended: the gateway closed it");
            return;
        default:
            Die(("the gateway sent a frame of opcode " + std::to_string(opcode)).c_str());
    }
}

void PlainConnections::TakeMessage(size_t index, const char* payload, size_t size)
{
    if (load_->kind == Kind::QUILLMOOT)
        TookText(load_, index, payload, size);
    else
        SplitStream(load_, index, payload, size);
}

} // namespace

std::unique_ptr<Connections> ConnectPlain(Load* load, unsigned short port, size_t count)
{
    auto connections = std::make_unique<PlainConnections>(load);
    connections->Open(port, count);
    return connections;
}
