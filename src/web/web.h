/* quillmoot-web, the gateway between browsers and a relay: its command line and the rules that need no network. */
#ifndef QUILLMOOT_WEB_H
#define QUILLMOOT_WEB_H

#include "command_line.h"
#include "wire.h"

#include <cstddef>
#include <string>
#include <vector>

/* At most this many browsers at once: the relay's own table holds no more. */
constexpr size_t MAX_BROWSERS = MAX_CLIENTS;
/* A request line and its headers together may take this many bytes; more is answered 431. */
constexpr size_t MAX_REQUEST_HEAD = 8192;
/* Seconds a request may take to arrive whole, and a WebSocket's opening and closing handshakes. */
constexpr int REQUEST_SECONDS = 5;
/* A browser that leaves more than this many bytes of texts unread is disconnected. */
constexpr size_t MAX_UNSENT_TO_BROWSER = 4 * 1048576;
/* The longest name the page may sign lines with, in bytes. */
constexpr size_t MAX_NAME = 256;

struct WebArgs {
    std::string listenAddress = "0.0.0.0";
    unsigned short listenPort = 8080;
    std::string relayHost = "127.0.0.1";
    unsigned short relayPort = RELAY_PORT;
    std::vector<std::string> hostNames; /* --host: further names browsers may reach it by */
    std::string tlsCert, tlsKey;        /* --tls-cert, --tls-key: PEM files, both or neither */
    std::string error;                  /* with COMMAND_LINE_WRONG: what was wrong, one line */
};

/* Reads the command line (argv[1] on). COMMAND_LINE_WRONG comes with args->error set. */
CommandLineOutcome ParseWebArguments(int argc, char** argv, WebArgs* args);
const char* WebUsageText();

/* What a request asks for, decided from its method, target and headers alone. */
enum Route {
    ROUTE_FILE,           /* one of the page's files */
    ROUTE_WEBSOCKET,      /* a WebSocket to the relay */
    ROUTE_NOT_FOUND,      /* 404 */
    ROUTE_BAD_METHOD,     /* 405 */
    ROUTE_FOREIGN_ORIGIN, /* 403: another site's page asks for a WebSocket */
    ROUTE_NOT_UPGRADE,    /* 426: /ws without a WebSocket upgrade */
    ROUTE_FOREIGN_HOST,   /* 421: the request names a host that is not this gateway's */
    ROUTE_NO_HOST         /* 400: an HTTP/1.1 request without a Host */
};

/* HTTP/1.1 as Beast numbers versions (HTTP/1.0 is 10). */
constexpr unsigned HTTP_1_1 = 11;

/* What the routing looks at in a request. */
struct RequestHead {
    std::string method;
    std::string target;
    bool upgrade = false; /* a WebSocket upgrade */
    std::string origin;   /* the headers' values, empty when absent */
    std::string host;
    unsigned version = HTTP_1_1;
};

/* One of the page's files, built into the program. */
struct PageFile {
    const char* path;
    const char* contentType;
    const unsigned char* data;
    size_t size;
};

/* The page's file at this path (a target without its query), or nullptr. */
const PageFile* FindPageFile(const std::string& path);

/*
 * True when a Host value (its port, if any, aside) names this gateway: an IPv4 address, an IPv6
 * address in brackets, localhost or one of names, in any case and with or without a final dot.
 */
bool IsOwnHost(const std::string& host, const std::vector<std::string>& names);

/*
 * Decides a request, reached under a Host that IsOwnHost checks against names. The file asked for
 * goes to *file with ROUTE_FILE.
 */
Route RouteRequest(const RequestHead& head, const std::vector<std::string>& names, const PageFile** file);

/* The Content-Security-Policy of every response: scripts, styles and connections to this origin only. */
extern const char* const CONTENT_SECURITY_POLICY;

/*
 * Reads a browser's message, "NAME" LF "TEXT": the name it signs with (may be empty) and the text.
 * Returns false for a message that is not of that form or whose name is too long or not one line.
 */
bool ReadBrowserMessage(const std::string& message, std::string* name, std::string* text);

/* A text as the relay sent it, in the form the page shows: valid UTF-8, safe, without its final line end. */
std::string BrowserForm(const std::string& text);

#endif
