/* The gateway's HTTP responses, beside the rules that choose them: the common headers, and each refusal's words. */
#include "responses.h"

// MakeRefusal builds on this function and RouteRefusal on MakeRefusal, so a header set here
// reaches refusals as well as ordinary answers.
Response MakeResponse(http::status status, const char* contentType, std::string body, unsigned version)
{
    Response response{status, version};
    response.set(http::field::server, "quillmoot-web");
    response.set(http::field::content_type, contentType);
    response.set("Content-Security-Policy", CONTENT_SECURITY_POLICY);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set(http::field::cache_control, "no-cache");
    response.body() = std::move(body);
    // Derives Content-Length from the body, so it must come after the body is in place.
    response.prepare_payload();
    return response;
}

Response MakeRefusal(http::status status, const std::string& why, unsigned version)
{
    auto response = MakeResponse(status, "text/plain; charset=utf-8", why + "\n", version);
    // Works from the version set at construction: HTTP/1.1 needs an explicit Connection: close,
    // while HTTP/1.0 closes by default.
    response.keep_alive(false);
    return response;
}

/* The status and words of each refusal. */
static const struct {
    // ROUTE_FILE and ROUTE_WEBSOCKET have no row: they refuse nothing, and would fall through to
    // the 500 below.
    Route route;
    http::status status;
    const char* words;
} REFUSALS[] = {
    {ROUTE_FOREIGN_HOST, http::status::misdirected_request, "This gateway does not answer to that name."},
    {ROUTE_NO_HOST, http::status::bad_request, "An HTTP/1.1 request needs a Host header."},
    {ROUTE_FOREIGN_ORIGIN, http::status::forbidden, "Only this gateway's own page may open the chat."},
    {ROUTE_NOT_UPGRADE, http::status::upgrade_required, "This address takes a WebSocket."},
    {ROUTE_NOT_FOUND, http::status::not_found, "Not found."},
    {ROUTE_BAD_METHOD, http::status::method_not_allowed, "Only GET is served here."},
};

Response RouteRefusal(Route route, const RequestHead& head)
{
    for (const auto& refusal : REFUSALS) {
        if (refusal.route != route)
            continue;
        auto answer = MakeRefusal(refusal.status, refusal.words, head.version);
        // A 405 must name the allowed methods. The target still carries its query, so only its
        // start is compared: POST /ws?a=1 gets "GET", POST / gets "GET, HEAD".
        if (route == ROUTE_BAD_METHOD)
            answer.set(http::field::allow, head.target.rfind("/ws", 0) == 0 ? "GET" : "GET, HEAD");
        return answer;
    }
    return MakeRefusal(http::status::internal_server_error, "No answer for this request.", head.version);
}
