/*
 * The gateway's HTTP side: each connection reads requests under a size and a time limit and is
 * answered with one of the page's files, a refusal, or handed on as a WebSocket.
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

#include <memory>
#include <optional>

/* Requests carry no body the gateway uses; a small one is read and ignored. */
constexpr size_t MAX_REQUEST_BODY = 8192;
/* How long a closing connection's last bytes are read and dropped. */
constexpr std::chrono::seconds CLOSING_TIME{1};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(Gateway* owner, tcp::socket socket, Place taken)
        : gateway(owner), place(std::move(taken)), stream(std::move(socket))
    {
    }
    void ReadRequest();
    void CloseForRoom();

  private:
    void OnRequest(const boost::system::error_code& error);
    void Answer(const Request& request);
    void Refuse(Route route, const RequestHead& head);
    void Send(Response answer);
    void CloseGently();
    void DropInput();

    Gateway* gateway;
    Place place; /* given back after the stream is closed */
    beast::tcp_stream stream;
    bool handedOn = false; /* the stream is a browser's WebSocket now */
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    Response response;
    char drain[4096];
};

/* Reads the next request whole, within REQUEST_SECONDS; the time starts now, idle or not. */
void HttpSession::ReadRequest()
{
    WaitsForRequest(place.get());
    parser.emplace();
    parser->header_limit(MAX_REQUEST_HEAD);
    parser->body_limit(MAX_REQUEST_BODY);
    stream.expires_after(std::chrono::seconds(REQUEST_SECONDS));
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                         self->OnRequest(error);
                     });
}

/* A request that is too large gets told so; one that breaks off, is malformed or comes too slowly is closed. */
void HttpSession::OnRequest(const boost::system::error_code& error)
{
    if (error == http::error::header_limit) {
        Send(MakeRefusal(http::status::request_header_fields_too_large,
                         "The request's headers are too large.", 11));
    } else if (error == http::error::body_limit) {
        Send(MakeRefusal(http::status::payload_too_large, "The request's body is too large.", 11));
    } else if (error) {
        stream.socket().close();
    } else {
        Answer(parser->get());
    }
}

/* Answers one whole request, or hands its connection on as a browser's WebSocket. */
void HttpSession::Answer(const Request& request)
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
                LogLine("Browser " + PeerName(stream.socket()) + " refused: " + std::to_string(MAX_BROWSERS) +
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
void HttpSession::Refuse(Route route, const RequestHead& head)
{
    if (route == ROUTE_FOREIGN_HOST)
        LogLine("Request from " + PeerName(stream.socket()) + " refused: the host " + LogForm(head.host) +
                " is not one of this gateway's names (--host adds one).");
    if (route == ROUTE_FOREIGN_ORIGIN)
        LogLine("Browser " + PeerName(stream.socket()) + " refused: a page of " + LogForm(head.origin) +
                " asked for the WebSocket.");
    Send(RouteRefusal(route, head));
}

/* Closes the connection to make room for another, unless it has become a WebSocket meanwhile. */
void HttpSession::CloseForRoom()
{
    if (!handedOn)
        stream.close();
}

/* Sends a response within REQUEST_SECONDS, then reads the next request or closes, as it says. */
void HttpSession::Send(Response answer)
{
    response = std::move(answer);
    stream.expires_after(std::chrono::seconds(REQUEST_SECONDS));
    http::async_write(stream, response,
                      [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                          if (error)
                              self->stream.close();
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
void HttpSession::CloseGently()
{
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(CLOSING_TIME);
    DropInput();
}

void HttpSession::DropInput()
{
    stream.async_read_some(asio::buffer(drain),
                           [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                               if (error)
                                   self->stream.close();
                               else
                                   self->DropInput();
                           });
}

void ServeHttp(Gateway* gateway, tcp::socket socket, Place place)
{
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    ConnectionPlace* taken = place.get();
    auto session = std::make_shared<HttpSession>(gateway, std::move(socket), std::move(place));
    taken->close = [executor, weak = std::weak_ptr<HttpSession>(session)] {
        asio::post(executor, [weak] {
            if (auto alive = weak.lock())
                alive->CloseForRoom();
        });
    };
    session->ReadRequest();
}
