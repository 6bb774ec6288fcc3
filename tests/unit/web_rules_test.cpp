/* quillmoot-web's rules that need no network: its command line, which request gets what, and the
   forms texts take between the page and the relay. */
#include "text_splitter.h"
#include "web.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Runs the parser on a bare list of words as main would. The list is taken by value because the
// program name is inserted into it. The array has no null pointer after its last entry, so the
// parser has to stop by the count.
CommandLineOutcome Parse(std::vector<const char*> words, WebArgs* args)
{
    // Slot 0 must hold the program name, so an empty list still arrives as a count of 1.
    words.insert(words.begin(), "quillmoot-web");
    return ParseWebArguments((int)words.size(), const_cast<char**>(words.data()), args);
}

TEST(WebArguments, DefaultsAndForms)
{
    WebArgs args;
    ASSERT_EQ(Parse({}, &args), COMMAND_LINE_RUN);
    EXPECT_EQ(args.listenAddress, "0.0.0.0");
    EXPECT_EQ(args.listenPort, 8080);
    EXPECT_EQ(args.relayHost, "127.0.0.1");
    EXPECT_EQ(args.relayPort, 7777);

    WebArgs given;
    // Both spellings are covered, a value after an equals sign and a value as the next word. The
    // relay is given without a port, so 7777 has to survive from the defaults.
    ASSERT_EQ(Parse({"--listen=127.0.0.2:9000", "-r", "relay.lan"}, &given), COMMAND_LINE_RUN);
    EXPECT_EQ(given.listenAddress, "127.0.0.2");
    EXPECT_EQ(given.listenPort, 9000);
    EXPECT_EQ(given.relayHost, "relay.lan");
    EXPECT_EQ(given.relayPort, 7777);

    WebArgs named;
    // Unlike the listen and relay options, which may be given once, this one repeats and gathers
    // its names in the order given.
    ASSERT_EQ(Parse({"--host", "chat.example.org", "--host=gw-2.lan", "--host", "vm_1"}, &named),
              COMMAND_LINE_RUN);
    EXPECT_EQ(named.hostNames, (std::vector<std::string>{"chat.example.org", "gw-2.lan", "vm_1"}));
    EXPECT_TRUE(args.hostNames.empty());

    WebArgs portOnly;
    // A bare number after -l is a port and leaves the address at its default, whereas a bare word
    // after -r is a host.
    ASSERT_EQ(Parse({"-l", "81", "--relay=10.0.0.1:7000"}, &portOnly), COMMAND_LINE_RUN);
    EXPECT_EQ(portOnly.listenAddress, "0.0.0.0");
    EXPECT_EQ(portOnly.listenPort, 81);
    EXPECT_EQ(portOnly.relayPort, 7000);

    WebArgs tls;
    ASSERT_EQ(Parse({"--tls-cert=/etc/live/fullchain.pem", "--tls-key", "privkey.pem"}, &tls),
              COMMAND_LINE_RUN);
    EXPECT_EQ(tls.tlsCert, "/etc/live/fullchain.pem");
    EXPECT_EQ(tls.tlsKey, "privkey.pem");
    EXPECT_TRUE(args.tlsCert.empty() && args.tlsKey.empty());
}

TEST(WebArguments, HelpVersionAndWrongOnes)
{
    WebArgs args;
    // Help wins even though a complete relay option comes before it.
    EXPECT_EQ(Parse({"--relay", "x", "--help"}, &args), COMMAND_LINE_HELP);
    EXPECT_EQ(Parse({"-V"}, &args), COMMAND_LINE_VERSION);
    // Ports run from 1 to 65535 in digits only, and a listen address needs four numbers of at most
    // 255. The short and long spellings count as one option, so -r with --relay is a repeat.
    // Certificate and key are accepted only as a pair, each given once and not empty.
    const std::vector<std::vector<const char*>> wrong = {
        {"--listen"},
        {"--listen", "0"},
        {"--listen", "65536"},
        {"--listen", "8o80"},
        {"--listen", "1.2.3:80"},
        {"--listen", "256.0.0.1:80"},
        {"--listen", ":80"},
        {"--relay", ":7777"},
        {"--relay", "h:"},
        {"--relay", "h:70000"},
        {"-x"},
        {"stray"},
        {"-l", "1", "-l", "2"},
        {"-r", "a", "--relay=b"},
        {"--host"},
        {"--host", ""},
        {"--host", "chat.lan:8080"},
        {"--host", ".lan"},
        {"--host", "[::1]"},
        {"--host=a b"},
        {"--tls-cert", "c.pem"},
        {"--tls-key", "k.pem"},
        {"--tls-cert", "c.pem", "--tls-key", "k.pem", "--tls-key", "k.pem"},
        {"--tls-cert=", "--tls-key", "k.pem"},
        {"--tls-cert"},
    };
    for (const auto& words : wrong) {
        // A fresh object for each row, so an error text left by an earlier row cannot satisfy the
        // check below.
        WebArgs bad;
        EXPECT_EQ(Parse(words, &bad), COMMAND_LINE_WRONG)
            << words[0] << " " << (words.size() > 1 ? words[1] : "");
        EXPECT_FALSE(bad.error.empty());
        EXPECT_EQ(bad.error.find('\n'), std::string::npos);
    }
}

TEST(WebRoutes, EachRequestGetsItsAnswer)
{
    struct Case {
        const char* method;
        const char* target;
        bool upgrade;
        const char* origin;
        Route route;
    };
    const Case cases[] = {
        {"GET", "/", false, "", ROUTE_FILE},
        {"HEAD", "/chat.js", false, "", ROUTE_FILE},
        {"GET", "/?from=qr", false, "", ROUTE_FILE},
        {"GET", "/index.html", false, "", ROUTE_NOT_FOUND},
        {"GET", "/style.css/", false, "", ROUTE_NOT_FOUND},
        {"POST", "/", false, "", ROUTE_BAD_METHOD},
        {"OPTIONS", "/nowhere", false, "", ROUTE_BAD_METHOD},
        {"GET", "/ws", true, "", ROUTE_WEBSOCKET},
        {"GET", "/ws", true, "http://chat.lan:8080", ROUTE_WEBSOCKET},
        {"GET", "/ws", true, "HTTPS://Chat.LAN:8080", ROUTE_WEBSOCKET},
        {"GET", "/ws", true, "http://chat.lan", ROUTE_FOREIGN_ORIGIN},
        {"GET", "/ws", true, "http://chat.lan:8080.evil.example", ROUTE_FOREIGN_ORIGIN},
        {"GET", "/ws", true, "null", ROUTE_FOREIGN_ORIGIN},
        {"GET", "/ws", false, "", ROUTE_NOT_UPGRADE},
        {"POST", "/ws", true, "", ROUTE_BAD_METHOD},
    };
    const std::vector<std::string> names = {"chat.lan"};
    for (const Case& c : cases) {
        const PageFile* file = nullptr;
        // The Host is one of the accepted names in every row, so the name check passes and the
        // row's own fields decide the route.
        RequestHead head{c.method, c.target, c.upgrade, c.origin, "chat.lan:8080", 11};
        EXPECT_EQ(RouteRequest(head, names, &file), c.route)
            << c.method << " " << c.target << " " << c.origin;
        // This binds only for file rows, where the pointer must be set. For other routes both
        // sides are false whatever the pointer holds.
        EXPECT_EQ(file != nullptr && c.route == ROUTE_FILE, c.route == ROUTE_FILE);
    }
    const PageFile* file = nullptr;
    // HTTP/1.0 may omit the Host, but an origin then has nothing to match and is refused.
    EXPECT_EQ(RouteRequest({"GET", "/ws", true, "http://chat.lan", "", 10}, names, &file),
              ROUTE_FOREIGN_ORIGIN);
}

TEST(WebRoutes, OnlyTheGatewaysOwnNamesAreServed)
{
    // The second name has capitals and a final dot, yet must match gateway.example.org:8080, so
    // both sides are normalised before comparing.
    const std::vector<std::string> names = {"chat.lan", "Gateway.Example.Org."};
    const struct {
        const char* host;
        bool own;
    } cases[] = {
        {"127.0.0.1:8080", true},
        {"192.168.1.20", true},
        {"[::1]:8080", true},
        {"[fe80::1]", true},
        {"localhost:8080", true},
        {"LOCALHOST.", true},
        {"chat.lan", true},
        {"CHAT.LAN.:80", true},
        {"gateway.example.org:8080", true},
        {"evil.example:8080", false},
        {"chat.lan.evil.example", false},
        {"localhost.evil.example", false},
        {"1.2.3.4.evil.example", false},
        {"256.0.0.1", false},
        {"[evil.example]", false},
        {"chat.lan:80x", false},
        {"chat.lan:8080:8080", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsOwnHost(c.host, names), c.own) << c.host;

    // Every path is refused under another name; without a Host, HTTP/1.1 is refused and HTTP/1.0 served.
    const PageFile* file = nullptr;
    for (const char* target : {"/", "/chat.js", "/ws", "/nope"})
        EXPECT_EQ(RouteRequest({"GET", target, true, "", "evil.example:8080", 11}, names, &file),
                  ROUTE_FOREIGN_HOST)
            << target;
    // Origin and Host agree here, so comparing them alone would let the request through; the list
    // of names has to refuse it.
    EXPECT_EQ(
        RouteRequest({"GET", "/ws", true, "http://evil.example:8080", "evil.example:8080", 11}, names, &file),
        ROUTE_FOREIGN_HOST);
    EXPECT_EQ(RouteRequest({"GET", "/", false, "", "", 11}, names, &file), ROUTE_NO_HOST);
    EXPECT_EQ(RouteRequest({"GET", "/", false, "", "", 10}, names, &file), ROUTE_FILE);
}

TEST(WebRoutes, ThePagesFilesAreBuiltIn)
{
    const PageFile* page = FindPageFile("/");
    ASSERT_NE(page, nullptr);
    std::string html((const char*)page->data, page->size);
    EXPECT_NE(html.find("<script src=\"/chat.js\""), std::string::npos);
    EXPECT_NE(html.find("href=\"/style.css\""), std::string::npos);
    ASSERT_NE(FindPageFile("/chat.js"), nullptr);
    std::string script((const char*)FindPageFile("/chat.js")->data, FindPageFile("/chat.js")->size);
    // Chat texts reach the page with their markup intact, so the script must not insert them as
    // HTML. The word may not appear even in a script comment.
    EXPECT_EQ(script.find("innerHTML"), std::string::npos);
}

TEST(WebRoutes, ThePageRefusesTextsOverTheGatewaysLimit)
{
    const PageFile* script = FindPageFile("/chat.js");
    ASSERT_NE(script, nullptr);
    std::string code((const char*)script->data, script->size);
    // The script holds its own copy of the limit, so changing MAX_TEXT means changing that line
    // too, with the same spacing.
    EXPECT_NE(code.find("const MAX_TEXT = " + std::to_string(MAX_TEXT) + ";"), std::string::npos);
}

TEST(WebTexts, BrowserMessagesCarryANameLineThenTheText)
{
    std::string name, text;
    ASSERT_TRUE(ReadBrowserMessage("alice\nhello\nthere", &name, &text));
    EXPECT_EQ(name, "alice");
    EXPECT_EQ(text, "hello\nthere");
    // The first line end closes an empty name, which is allowed, and the second is already the
    // text.
    ASSERT_TRUE(ReadBrowserMessage("\n\n", &name, &text));
    EXPECT_EQ(name, "");
    EXPECT_EQ(text, "\n");
    EXPECT_FALSE(ReadBrowserMessage("no line end", &name, &text));
    // Control characters such as carriage return and escape are refused in the name.
    EXPECT_FALSE(ReadBrowserMessage("al\rice\nx", &name, &text));
    EXPECT_FALSE(ReadBrowserMessage("al\x1b[2Jice\nx", &name, &text));
    // The limit is inclusive: a name of exactly MAX_NAME bytes passes and one more fails.
    EXPECT_TRUE(ReadBrowserMessage(std::string(MAX_NAME, 'n') + "\nx", &name, &text));
    EXPECT_FALSE(ReadBrowserMessage(std::string(MAX_NAME + 1, 'n') + "\nx", &name, &text));
}

TEST(WebTexts, RelayTextsReachThePageValidAndWithoutTheirLineEnd)
{
    EXPECT_EQ(BrowserForm("alice: hi\n"), "alice: hi");
    // Each CR LF pair becomes a single line feed, then the last one is dropped.
    EXPECT_EQ(BrowserForm("two\r\nlines\r\n"), "two\nlines");
    EXPECT_EQ(BrowserForm("no end"), "no end");
    // The escape byte becomes the two visible characters ^[ while the tag passes unchanged. A lone
    // E9 is not valid UTF-8, so it is read as Latin-1 and comes out as C3 A9.
    EXPECT_EQ(BrowserForm("\x1b[31m<b>\xe9"), "^[[31m<b>\xc3\xa9");
    EXPECT_EQ(BrowserForm(""), "");
}

} // namespace
