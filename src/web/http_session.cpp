/*
 * The gateway's HTTP side: each connection (after its TLS handshake, with TLS) reads requests under
 * a size and a time limit and is answered with one of the page's files, a refusal, or handed on as
 * a WebSocket.
 */
#include "http_session.h"
#include "browser_session.h"
#include "log_line.h"
#include "responses.h"

#include "log_form.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#ifdef QM_TLS
#include "tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

#include <memory>
#include <optional>

/* Requests carry no body the gateway uses; a small one is read and ignored. */
constexpr size_t MAX_REQUEST_BODY = 8192;
/* How long a closing connection's last bytes are read and dropped. */
constexpr std::chrono::seconds CLOSING_TIME{1};

/* One connection's HTTP, over a plain TCP stream or a TLS one. */
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
  public:
    HttpSession(Gateway* owner, Stream connection, Place taken)
        : gateway(owner), place(std::move(taken)), stream(std::move(connection))
    {
    }
    void Start();
    void CloseForRoom();

  private:
    void ReadRequest();
    void OnRequest(const boost::system::error_code& error);
    void Answer(const Request& request);
    void Refuse(Route route, const RequestHead& head);
    void Send(Response answer);
    void CloseGently();
    void DropInput();
    beast::tcp_stream& Tcp()
    {
        return beast::get_lowest_layer(stream);
    }

    Gateway* gateway;
    Place place; /* given back after the stream is closed */
    Stream stream;
    bool handedOn = false; /* the stream is a browser's WebSocket now */
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    Response response;
    char drain[4096];
};

/* Plain HTTP begins with the first request. */
template <>
void HttpSession<beast::tcp_stream>::Start()
{
    ReadRequest();
}

/* Reads the next request whole, within REQUEST_SECONDS; the time starts now, idle or not. */
template <class Stream>
void HttpSession<Stream>::ReadRequest()
{
    WaitsForRequest(place.get());
    parser.emplace();
    parser->header_limit(MAX_REQUEST_HEAD);
    parser->body_limit(MAX_REQUEST_BODY);
    Tcp().expires_after(std::chrono::seconds(REQUEST_SECONDS));
    http::async_read(stream, buffer, *parser,
                     [self = this->shared_from_this()](const boost::system::error_code& error, size_t) {
                         self->OnRequest(error);
                     });
}

/* A request that is too large gets told so; one that breaks off, is malformed or comes too slowly is closed. */
template <class Stream>
void HttpSession<Stream>::OnRequest(const boost::system::error_code& error)
{
    if (error == http::error::header_limit) {
        Send(MakeRefusal(http::status::request_header_fields_too_large,
                         "The request's headers are too large.", 11));
    } else if (error == http::error::body_limit) {
        Send(MakeRefusal(http::status::payload_too_large, "The request's body is too large.", 11));
    } else if (error) {
        Tcp().close();
    } else {
        Answer(parser->get());
    }
}

/* Answers one whole request, or hands its connection on as a browser's WebSocket. */
template <class Stream>
void HttpSession<Stream>::Answer(const Request& request)
{
    const PageFile* file = nullptr;
    RequestHead head;
    head.method = std::string(request.method_string());
    head.target = std::string(request.target());
    head.upgrade = beast::websocket::is_upgrade(request);
    head.origin = std::string(request[http::field::origin]);
    head.host = std::string(request[http::field::host]);
    head.version = request.version();
    unsigned version = request.version();
    Route route = RouteRequest(head, gateway->hostNames, &file);
    switch (route) {
        case ROUTE_FILE: {
            auto answer = MakeResponse(http::status::ok, file->contentType,
                                       std::string((const char*)file->data, file->size), version);
            if (request.method() == http::verb::head)
                answer.body().clear();
            answer.keep_alive(request.keep_alive());
            Send(std::move(answer));
            return;
        }
        case ROUTE_WEBSOCKET:
            if (!TakeBrowserPlace(gateway)) {
                LogLine("Browser " + PeerName(Tcp().socket()) + " refused: " + std::to_string(MAX_BROWSERS) +
                        " browsers are connected already.");
                auto answer = MakeRefusal(http::status::service_unavailable, "The chat is full.", version);
                answer.set(http::field::retry_after, "5");
                Send(std::move(answer));
                return;
            }
            BecomesWebSocket(place.get());
            handedOn = true;
            StartBrowser(gateway, std::move(stream), parser->release(), std::move(place));
            return;
        default:
            Refuse(route, head);
            return;
    }
}

/* Answers a request that its route refuses; one that another site may have sent is told in the journal. */
template <class Stream>
void HttpSession<Stream>::Refuse(Route route, const RequestHead& head)
{
    if (route == ROUTE_FOREIGN_HOST)
        LogLine("Request from " + PeerName(Tcp().socket()) + " refused: the host " + LogForm(head.host) +
                " is not one of this gateway's names (--host adds one).");
    if (route == ROUTE_FOREIGN_ORIGIN)
        LogLine("Browser " + PeerName(Tcp().socket()) + " refused: a page of " + LogForm(head.origin) +
                " asked for the WebSocket.");
    Send(RouteRefusal(route, head));
}

/* Closes the connection to make room for another, unless it has become a WebSocket meanwhile. */
template <class Stream>
void HttpSession<Stream>::CloseForRoom()
{
    if (!handedOn)
        Tcp().close();
}

/* Sends a response within REQUEST_SECONDS, then reads the next request or closes, as it says. */
template <class Stream>
void HttpSession<Stream>::Send(Response answer)
{
    response = std::move(answer);
    Tcp().expires_after(std::chrono::seconds(REQUEST_SECONDS));
    http::async_write(stream, response,
                      [self = this->shared_from_this()](const boost::system::error_code& error, size_t) {
                          if (error)
                              self->Tcp().close();
                          else if (self->response.need_eof())
                              self->CloseGently();
                          else
                              self->ReadRequest();
                      });
}

/*
 * Ends the connection after the last response: sends the end, then reads and drops what the client
 * still sends for a moment, so that closing with unread bytes does not reset the connection before
 * the client has read the response.
 */
template <>
void HttpSession<beast::tcp_stream>::CloseGently()
{
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(CLOSING_TIME);
    DropInput();
}

template <class Stream>
void HttpSession<Stream>::DropInput()
{
    stream.async_read_some(asio::buffer(drain),
                           [self = this->shared_from_this()](const boost::system::error_code& error, size_t) {
                               if (error)
                                   self->Tcp().close();
                               else
                                   self->DropInput();
                           });
}

#ifdef QM_TLS
/* What a browser is told that asked in plain HTTP where the gateway speaks HTTPS. */
const char* const HTTPS_ONLY = "This address speaks HTTPS only: open it with https:// in front.";

/*
 * TLS begins with the handshake, within REQUEST_SECONDS and among the connections that may be closed
 * for room, like a connection that waits for a request; a plain HTTP request instead is answered
 * in plain HTTP that it should not be.
 */
template <>
void HttpSession<TlsStream>::Start()
{
    WaitsForRequest(place.get());
    Tcp().expires_after(std::chrono::seconds(REQUEST_SECONDS));
    stream.async_handshake(
        asio::ssl::stream_base::server, [self = shared_from_this()](const boost::system::error_code& error) {
            if (!error) {
                self->ReadRequest();
            } else if (error.category() == asio::error::get_ssl_category() &&
                       ERR_GET_REASON(error.value()) == SSL_R_HTTP_REQUEST) {
                self->response = MakeRefusal(http::status::bad_request, HTTPS_ONLY, 11);
                http::async_write(self->Tcp(), self->response,
                                  [self](const boost::system::error_code&, size_t) { self->Tcp().close(); });
            } else {
                self->Tcp().close();
            }
        });
}

/* Ends the connection after the last response with TLS's own end, waited for a moment, then closes. */
template <>
void HttpSession<TlsStream>::CloseGently()
{
    Tcp().expires_after(CLOSING_TIME);
    stream.async_shutdown(
        [self = shared_from_this()](const boost::system::error_code&) { self->Tcp().close(); });
}
#endif

/* Serves a connection over this stream, which it may close from any thread to make room. */
template <class Stream>
static void Serve(Gateway* gateway, Stream stream, Place place)
{
    auto executor = stream.get_executor();
    ConnectionPlace* taken = place.get();
    auto session = std::make_shared<HttpSession<Stream>>(gateway, std::move(stream), std::move(place));
    taken->close = [executor, weak = std::weak_ptr<HttpSession<Stream>>(session)] {
        asio::post(executor, [weak] {
            if (auto alive = weak.lock())
                alive->CloseForRoom();
        });
    };
    session->Start();
}

void ServeHttp(Gateway* gateway, tcp::socket socket, Place place)
{
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
#ifdef QM_TLS
    if (auto tls = CurrentTls(gateway)) {
        Serve(gateway, TlsStream(std::move(socket), *tls), std::move(place));
        return;
    }
#endif
    Serve(gateway, beast::tcp_stream(std::move(socket)), std::move(place));
}
