/* The gateway's rules that need no network: which request gets what, and the forms texts take each way. */
#include "web.h"

#include "display_form.h"
#include "host_address.h"

#include <cctype>

extern const unsigned char PageHtml[], PageCss[], PageJs[], PageIcon[], PageManifest[];
extern const size_t PageHtmlSize, PageCssSize, PageJsSize, PageIconSize, PageManifestSize;

const char* const CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; "
    "connect-src 'self'; img-src 'self'; manifest-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

const PageFile* FindPageFile(const std::string& path)
{
    static const PageFile files[] = {
        {"/", "text/html; charset=utf-8", PageHtml, PageHtmlSize},
        {"/style.css", "text/css; charset=utf-8", PageCss, PageCssSize},
        {"/chat.js", "text/javascript; charset=utf-8", PageJs, PageJsSize},
        {"/favicon.svg", "image/svg+xml", PageIcon, PageIconSize},
        {"/manifest.webmanifest", "application/manifest+json", PageManifest, PageManifestSize},
    };
    for (const PageFile& file : files)
        if (path == file.path)
            return &file;
    return nullptr;
}

/* Compares two strings without regard to ASCII case. */
static bool SameLetters(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i]))
            return false;
    return true;
}

/*
 * True when origin is the page's own: the scheme and the host the browser asked for (Host), over
 * plain HTTP or through a TLS proxy that passes Host on.
 */
static bool IsOwnOrigin(const std::string& origin, const std::string& host)
{
    return !host.empty() && (SameLetters(origin, "http://" + host) || SameLetters(origin, "https://" + host));
}

/* True for an IPv6 address in brackets, as a URL writes one: hex digits, colons and dots. */
static bool IsBracketedIpv6(const std::string& host)
{
    return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
           host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1 &&
           host.find(':') != std::string::npos;
}

bool IsOwnHost(const std::string& host, const std::vector<std::string>& names)
{
    size_t colon = host.rfind(':');
    std::string name = host;
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        if (host.find_first_not_of("0123456789", colon + 1) != std::string::npos)
            return false;
        name = host.substr(0, colon);
    }
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (IsIpv4Address(name) || IsBracketedIpv6(name) || SameLetters(name, "localhost"))
        return true;
    for (const std::string& own : names)
        if (!own.empty() && SameLetters(name, own.back() == '.' ? own.substr(0, own.size() - 1) : own))
            return true;
    return false;
}

/* Decides a request for /ws: only a WebSocket upgrade, from a page of the gateway's own origin or none. */
static Route RouteWebSocket(const RequestHead& head)
{
    if (head.method != "GET")
        return ROUTE_BAD_METHOD;
    if (!head.upgrade)
        return ROUTE_NOT_UPGRADE;
    if (!head.origin.empty() && !IsOwnOrigin(head.origin, head.host))
        return ROUTE_FOREIGN_ORIGIN;
    return ROUTE_WEBSOCKET;
}

/*
 * A request without a Host names no site, so it cannot be another site's: HTTP/1.0 is served so,
 * while HTTP/1.1 requires a Host.
 */
Route RouteRequest(const RequestHead& head, const std::vector<std::string>& names, const PageFile** file)
{
    if (head.host.empty() && head.version >= HTTP_1_1)
        return ROUTE_NO_HOST;
    if (!head.host.empty() && !IsOwnHost(head.host, names))
        return ROUTE_FOREIGN_HOST;
    std::string path = head.target.substr(0, head.target.find('?'));
    if (path == "/ws")
        return RouteWebSocket(head);
    *file = FindPageFile(path);
    if (head.method != "GET" && head.method != "HEAD")
        return ROUTE_BAD_METHOD;
    return *file ? ROUTE_FILE : ROUTE_NOT_FOUND;
}

bool ReadBrowserMessage(const std::string& message, std::string* name, std::string* text)
{
    size_t end = message.find('\n');
    if (end == std::string::npos || end > MAX_NAME)
        return false;
    *name = message.substr(0, end);
    for (char c : *name)
        if ((unsigned char)c < 0x20 || c == 0x7F)
            return false;
    *text = message.substr(end + 1);
    return true;
}

std::string BrowserForm(const std::string& text)
{
    std::string form = DisplayForm(text);
    form.pop_back();
    return form;
}
