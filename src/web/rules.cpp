/* The gateway's rules that need no network: which request gets what, and the forms texts take each way. */
#include "web.h"

#include "display_form.h"

#include <cctype>

extern const unsigned char PageHtml[], PageCss[], PageJs[];
extern const size_t PageHtmlSize, PageCssSize, PageJsSize;

const char* const CONTENT_SECURITY_POLICY = "default-src 'none'; script-src 'self'; style-src 'self'; "
                                            "connect-src 'self'; img-src 'self'; base-uri 'none'; "
                                            "form-action 'none'; frame-ancestors 'none'";

const PageFile* FindPageFile(const std::string& path)
{
    static const PageFile files[] = {
        {"/", "text/html; charset=utf-8", PageHtml, PageHtmlSize},
        {"/style.css", "text/css; charset=utf-8", PageCss, PageCssSize},
        {"/chat.js", "text/javascript; charset=utf-8", PageJs, PageJsSize},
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

Route RouteRequest(const std::string& method, const std::string& target, bool upgrade,
                   const std::string& origin, const std::string& host, const PageFile** file)
{
    std::string path = target.substr(0, target.find('?'));
    if (path == "/ws") {
        if (method != "GET")
            return ROUTE_BAD_METHOD;
        if (!upgrade)
            return ROUTE_NOT_UPGRADE;
        if (!origin.empty() && !IsOwnOrigin(origin, host))
            return ROUTE_FOREIGN_ORIGIN;
        return ROUTE_WEBSOCKET;
    }
    *file = FindPageFile(path);
    if (method != "GET" && method != "HEAD")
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
