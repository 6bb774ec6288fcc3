/* The gateway's HTTP responses: the headers every one carries, and the refusal of each route that refuses. */
#ifndef QUILLMOOT_RESPONSES_H
#define QUILLMOOT_RESPONSES_H

#include "web.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

namespace beast = boost::beast;
namespace http = beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

/*
 * A response with the headers every response carries (the page's security policy among them), the
 * given content type and body, for a request of this HTTP version.
 */
Response MakeResponse(http::status status, const char* contentType, std::string body, unsigned version);

/* A plain-text response that says why, and asks for the connection to be closed. */
Response MakeRefusal(http::status status, const std::string& why, unsigned version);

/* The response to a request that its route (one that is neither a file nor a WebSocket) refuses. */
Response RouteRefusal(Route route, const RequestHead& head);

#endif
