/*
 * A browser's session: one WebSocket and one TCP connection to the relay. The browser's texts go to
 * the relay as signed lines; each text the relay sends goes to the browser as one message.
 */
#include "browser_session.h"
#include "log_line.h"
#include "responses.h"

#include "line_queue.h"
#include "text_splitter.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#ifdef QM_TLS
#include "tls.h"

#include <boost/beast/websocket/ssl.hpp>
#endif

#include <deque>
#include <memory>
#include <optional>

namespace websocket = boost::beast::websocket;
using boost::system::error_code;

/* How long the relay may take to take the connection. */
constexpr std::chrono::seconds RELAY_CONNECT_TIME{5};
/* A browser that sends nothing for this long is pinged, and left when it does not answer in as long again. */
constexpr std::chrono::seconds BROWSER_IDLE_TIME{20};
/*
 * When the relay ends a connection this soon after taking it, with nothing sent, its table was full,
 * or it has stopped: connecting again, within RELAY_LOOK_TIME, tells which.
 */
constexpr std::chrono::seconds RELAY_REFUSAL_TIME{1};
constexpr std::chrono::seconds RELAY_LOOK_TIME{2};
/* What the page is told of a message whose signed lines pass the bound on one text. */
const char* const TEXT_TOO_LONG =
    "The text is too long: its signed lines may take 1 MiB (1048576 bytes) at most.";
/* The browser is not read while more than this waits for the relay: a relay that does not read slows it. */
constexpr size_t MAX_UNSENT_TO_RELAY = 1048576;
/* How much of the relay's stream is read at once. */
constexpr size_t RELAY_READ_SIZE = 65536;

/*
 * This thread's buffer for what a relay sent: each read is split into texts before the next, so the
 * sessions of a thread take turns with one buffer, and an idle browser holds none.
 */
static asio::mutable_buffer RelayReadBuffer()
{
    thread_local std::unique_ptr<char[]> buffer(new char[RELAY_READ_SIZE]);
    return asio::buffer(buffer.get(), RELAY_READ_SIZE);
}

/* One browser's session, over a plain TCP stream or a TLS one. */
template <class Stream>
class BrowserSession : public std::enable_shared_from_this<BrowserSession<Stream>> {
  public:
    BrowserSession(Gateway* owner, Stream stream, Request upgrade, Place taken)
        : gateway(owner), place(std::move(taken)), browser(std::move(stream)), relay(browser.get_executor()),
          request(std::move(upgrade))
    {
        who = PeerName(beast::get_lowest_layer(browser).socket());
    }
    ~BrowserSession();
    void ConnectRelay();

  private:
    void Refuse(const std::string& why);
    void Accept();
    void ReadRelay();
    void OnRelayReady(const error_code& error);
    void OnRelayRead(const error_code& error, const char* data, size_t size);
    void TellFullFromStopped();
    void ReadBrowser();
    void OnBrowserRead(const error_code& error);
    void WriteRelay();
    void WriteBrowser();
    void Leave(websocket::close_code code, const std::string& why);

    Gateway* gateway;
    Place place; /* given back after both connections are closed */
    websocket::stream<Stream> browser;
    beast::tcp_stream relay;
    Request request;
    std::string who;
    std::optional<Response> refusal;

    TextSplitter splitter;
    std::chrono::steady_clock::time_point relayTookUs;
    bool relaySentAny = false;
    std::deque<std::string> toBrowser;
    size_t unsentToBrowser = 0;
    bool writingBrowser = false;

    beast::flat_buffer fromBrowser;
    LineQueue toRelay;
    std::string chunk; /* being written to the relay */
    bool writingRelay = false;
    bool browserPaused = false;

    bool joined = false;
    bool leaving = false;
    std::string why; /* why the session ended, for the journal */
};

template <class Stream>
BrowserSession<Stream>::~BrowserSession()
{
    size_t left = LeaveBrowserPlace(gateway);
    if (joined)
        LogLine("Browser " + who + " left (" + std::to_string(left) + " connected): " + why);
    else
        LogLine("Browser " + who + " refused: " + why);
}

/* Opens the browser's own connection to the relay, within RELAY_CONNECT_TIME. */
template <class Stream>
void BrowserSession<Stream>::ConnectRelay()
{
    relay.expires_after(RELAY_CONNECT_TIME);
    relay.async_connect(
        gateway->relay, [self = this->shared_from_this()](const error_code& error, const tcp::endpoint&) {
            if (error) {
                self->Refuse("The relay at " + self->gateway->relayName + " cannot be reached.");
                return;
            }
            self->relay.expires_never();
            error_code ignored;
            self->relay.socket().set_option(tcp::no_delay(true), ignored);
            self->relay.socket().non_blocking(true, ignored); /* read only when ready, never waited for */
            self->relayTookUs = std::chrono::steady_clock::now();
            self->Accept();
        });
}

/* Answers the upgrade with 502: the relay is not there. */
template <class Stream>
void BrowserSession<Stream>::Refuse(const std::string& words)
{
    why = words;
    refusal = MakeRefusal(http::status::bad_gateway, words, request.version());
    beast::get_lowest_layer(browser).expires_after(std::chrono::seconds(REQUEST_SECONDS));
    http::async_write(browser.next_layer(), *refusal,
                      [self = this->shared_from_this()](const error_code&, size_t) {
                          beast::get_lowest_layer(self->browser).close();
                      });
}

/* Completes the WebSocket handshake, then carries texts both ways. */
template <class Stream>
void BrowserSession<Stream>::Accept()
{
    beast::get_lowest_layer(browser).expires_never();
    websocket::stream_base::timeout timeouts{std::chrono::seconds(REQUEST_SECONDS), BROWSER_IDLE_TIME, true};
    browser.set_option(timeouts);
    browser.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "quillmoot-web"); }));
    browser.read_message_max(MAX_TEXT + MAX_NAME + 1); /* the text's own bound is on its signed lines */
    browser.async_accept(request, [self = this->shared_from_this()](const error_code& error) {
        self->request = {}; /* an open browser holds no upgrade request */
        if (error) {
            self->why = "the WebSocket handshake failed (" + error.message() + ").";
            self->relay.close();
            return;
        }
        self->joined = true;
        LogLine("Browser " + self->who + " joined (" + std::to_string(self->gateway->browsers.load()) +
                " connected).");
        self->ReadRelay();
        self->ReadBrowser();
    });
}

/* Waits until the relay has sent something; the read itself comes then, into the thread's buffer. */
template <class Stream>
void BrowserSession<Stream>::ReadRelay()
{
    relay.socket().async_wait(
        tcp::socket::wait_read,
        [self = this->shared_from_this()](const error_code& error) { self->OnRelayReady(error); });
}

template <class Stream>
void BrowserSession<Stream>::OnRelayReady(const error_code& error)
{
    if (leaving)
        return;
    asio::mutable_buffer buffer = RelayReadBuffer();
    error_code failure = error;
    size_t size = failure ? 0 : relay.socket().read_some(buffer, failure);
    if (failure == asio::error::would_block || failure == asio::error::try_again)
        ReadRelay();
    else
        OnRelayRead(failure, (const char*)buffer.data(), size);
}

/* Splits what the relay sent into texts for the browser; a browser that lets too much wait is left. */
template <class Stream>
void BrowserSession<Stream>::OnRelayRead(const error_code& error, const char* data, size_t size)
{
    if (leaving)
        return;
    if (error == asio::error::eof && !relaySentAny &&
        std::chrono::steady_clock::now() - relayTookUs < RELAY_REFUSAL_TIME) {
        TellFullFromStopped();
        return;
    }
    if (error) {
        Leave(websocket::close_code::going_away, "The relay closed the connection.");
        return;
    }
    relaySentAny = true;
    SplitTexts(&splitter, data, size, [this](const std::string& text) {
        std::string form = BrowserForm(text);
        unsentToBrowser += form.size();
        toBrowser.push_back(std::move(form));
    });
    if (unsentToBrowser > MAX_UNSENT_TO_BROWSER) {
        why = "it did not read its texts.";
        leaving = true;
        relay.close();
        beast::get_lowest_layer(browser).close();
        return;
    }
    WriteBrowser();
    ReadRelay();
}

/*
 * The relay closed at once with nothing sent: a full relay takes a connection and closes it, one
 * that has stopped takes none. Connects again, within RELAY_LOOK_TIME, and leaves saying which.
 */
template <class Stream>
void BrowserSession<Stream>::TellFullFromStopped()
{
    relay.close();
    relay.expires_after(RELAY_LOOK_TIME);
    relay.async_connect(gateway->relay,
                        [self = this->shared_from_this()](const error_code& error, const tcp::endpoint&) {
                            if (self->leaving)
                                return;
                            if (error)
                                self->Leave(websocket::close_code::going_away,
                                            "The relay at " + self->gateway->relayName + " has stopped.");
                            else
                                self->Leave(websocket::close_code::try_again_later,
                                            "The chat is full: the relay took no one more.");
                        });
}

template <class Stream>
void BrowserSession<Stream>::WriteBrowser()
{
    if (writingBrowser || toBrowser.empty() || leaving)
        return;
    writingBrowser = true;
    browser.text(true);
    browser.async_write(
        asio::buffer(toBrowser.front()), [self = this->shared_from_this()](const error_code& error, size_t) {
            self->writingBrowser = false;
            if (error) {
                self->Leave(websocket::close_code::abnormal, "the connection to the browser failed.");
                return;
            }
            self->unsentToBrowser -= self->toBrowser.front().size();
            self->toBrowser.pop_front();
            self->WriteBrowser();
        });
}

template <class Stream>
void BrowserSession<Stream>::ReadBrowser()
{
    browser.async_read(fromBrowser, [self = this->shared_from_this()](const error_code& error, size_t) {
        self->OnBrowserRead(error);
    });
}

/*
 * Queues one message of the page's as signed lines for the relay, or refuses it whole when they
 * would pass the bound on a text; stops reading while the relay lags.
 */
template <class Stream>
void BrowserSession<Stream>::OnBrowserRead(const error_code& error)
{
    if (leaving)
        return;
    if (error == websocket::error::closed) {
        Leave(websocket::close_code::normal, "the page was closed.");
        return;
    }
    if (error) {
        Leave(websocket::close_code::abnormal,
              error == websocket::error::message_too_big
                  ? TEXT_TOO_LONG /* Beast has closed it with 1009 */
                  : "the connection to the browser ended (" + error.message() + ").");
        return;
    }
    std::string message = beast::buffers_to_string(fromBrowser.data());
    fromBrowser.clear();
    fromBrowser.shrink_to_fit(); /* an idle browser holds no message's room */
    std::string name, text;
    if (!browser.got_text() || !ReadBrowserMessage(message, &name, &text)) {
        Leave(websocket::close_code::policy_error, "The page sent a message of the wrong form.");
        return;
    }
    if (SignedSize(name, text) > MAX_TEXT) {
        Leave(websocket::close_code::too_big, TEXT_TOO_LONG);
        return;
    }
    QueueText(&toRelay, name, text);
    WriteRelay();
    if (QueuedBytes(&toRelay) > MAX_UNSENT_TO_RELAY)
        browserPaused = true;
    else
        ReadBrowser();
}

template <class Stream>
void BrowserSession<Stream>::WriteRelay()
{
    if (writingRelay || leaving)
        return;
    chunk = TakeChunk(&toRelay);
    if (chunk.empty())
        return;
    writingRelay = true;
    asio::async_write(
        relay, asio::buffer(chunk), [self = this->shared_from_this()](const error_code& error, size_t) {
            self->writingRelay = false;
            if (error) {
                self->Leave(websocket::close_code::going_away, "The connection to the relay failed.");
                return;
            }
            self->WriteRelay();
            if (self->browserPaused && QueuedBytes(&self->toRelay) <= MAX_UNSENT_TO_RELAY) {
                self->browserPaused = false;
                self->ReadBrowser();
            }
        });
}

/* Ends both connections: the relay's at once, the browser's with a close that tells the page why. */
template <class Stream>
void BrowserSession<Stream>::Leave(websocket::close_code code, const std::string& words)
{
    if (leaving)
        return;
    leaving = true;
    why = words;
    relay.close();
    if (code == websocket::close_code::abnormal || !browser.is_open()) {
        beast::get_lowest_layer(browser).close();
        return;
    }
    browser.async_close(websocket::close_reason(code, words),
                        [self = this->shared_from_this()](const error_code&) {
                            beast::get_lowest_layer(self->browser).close();
                        });
}

template <class Stream>
void StartBrowser(Gateway* gateway, Stream stream, Request request, Place place)
{
    std::make_shared<BrowserSession<Stream>>(gateway, std::move(stream), std::move(request), std::move(place))
        ->ConnectRelay();
}

template void StartBrowser(Gateway*, beast::tcp_stream, Request, Place);
#ifdef QM_TLS
template void StartBrowser(Gateway*, TlsStream, Request, Place);
#endif
