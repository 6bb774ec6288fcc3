/* quillmoot-web's command line: [--listen [ADDR:]PORT] [--relay HOST[:PORT]] [--host NAME]..., --help, --version. */
#include "web.h"

#include "host_address.h"

// Turns the command line into a WebArgs and holds the help text. ParseWebArguments gives
// ReadOptions the OPTIONS table, whose rows pair an option with the function that takes its value.
// The Take functions store what they accept in args, or leave a message in args->error and return
// false. What concerns two options together, a certificate and its key, is checked after the whole
// line has been read.
const char* WebUsageText()
{
    // The defaults are spelled out in this text, not built from RELAY_PORT or WebArgs, so a change
    // to either has to be repeated here.
    return "Usage: quillmoot-web [--listen [ADDR:]PORT] [--relay HOST[:PORT]] [--host NAME]...\n"
           "Serves the Quillmoot chat page to browsers and carries each browser's texts\n"
           "to and from the relay, one relay connection per browser.\n"
           "\n"
           "  -l, --listen [ADDR:]PORT  where browsers connect (default: port 8080 of every\n"
           "                            IPv4 address; ADDR is an IPv4 address)\n"
           "  -r, --relay HOST[:PORT]   the relay (default: 127.0.0.1:7777)\n"
           "      --host NAME           a further name browsers reach it by, for instance\n"
           "                            a proxy's; may be repeated (by default only IP\n"
           "                            addresses, localhost and this machine's names)\n"
           "      --tls-cert FILE       serve HTTPS with this certificate chain (PEM, such\n"
           "                            as an ACME client's fullchain.pem); SIGHUP reloads\n"
           "                            it and the key for new connections\n"
           "      --tls-key FILE        the certificate's private key (PEM, no passphrase)\n"
           "                            (the Windows build has no TLS: use a TLS proxy)\n"
           "  -h, --help, /?            show this help and exit\n"
           "  -V, --version             show the version and exit\n"
           "\n"
           "People open http://ADDRESS:PORT/ (https:// with TLS) in a browser. Stop with\n"
           "Ctrl+C, SIGTERM or, without TLS, SIGHUP.\n"
           "Exit status: 0 stopped, 2 bad usage, certificate or key, or cannot listen.\n";
}

/* Reads --listen's value into args. Returns false with args->error set. */
static bool TakeListen(const std::string& value, WebArgs* args)
{
    size_t colon = value.rfind(':');
    std::string digits = colon == std::string::npos ? value : value.substr(colon + 1);
    if (colon != std::string::npos) {
        args->listenAddress = value.substr(0, colon);
        if (!IsIpv4Address(args->listenAddress)) {
            args->error = "bad listening address '" + args->listenAddress +
                          "' (an IPv4 address such as 0.0.0.0, without leading zeros)";
            return false;
        }
    }
    if (!ParsePort(digits, &args->listenPort)) {
        args->error = "bad port '" + digits + "' (1 to 65535)";
        return false;
    }
    return true;
}

/* Reads --relay's value into args. Returns false with args->error set. */
static bool TakeRelay(const std::string& value, WebArgs* args)
{
    return ParseHostAddress(value, RELAY_PORT, &args->relayHost, &args->relayPort, &args->error);
}

/* Adds --host's value to args. Returns false with args->error set. */
static bool TakeHostName(const std::string& value, WebArgs* args)
{
    if (!IsHost(value)) {
        args->error = "bad host name '" + value + "' (a name such as chat.example.org, without a port)";
        return false;
    }
    // Names add up over repeated --host options, which is why its row in OPTIONS carries
    // OPTION_REPEATABLE.
    args->hostNames.push_back(value);
    return true;
}

static const OptionRow<WebArgs> OPTIONS[] = {
    {{"listen", 'l', "[ADDR:]PORT"}, TakeListen},
    {{"relay", 'r', "HOST[:PORT]"}, TakeRelay},
    {{"host", 0, "NAME", OPTION_REPEATABLE}, TakeHostName},
    {{"tls-cert", 0, "FILE"}, SetText<WebArgs, &WebArgs::tlsCert>},
    {{"tls-key", 0, "FILE"}, SetText<WebArgs, &WebArgs::tlsKey>},
};

CommandLineOutcome ParseWebArguments(int argc, char** argv, WebArgs* args)
{
    CommandLineOutcome outcome = ReadOptions(argc, argv, OPTIONS, 0, args);
    // The two empty() results differ when exactly one of the files is named; both or neither pass.
    // An option given with an empty value counts as absent. Any outcome other than
    // COMMAND_LINE_RUN is returned untouched, so an earlier error keeps its own message.
    if (outcome == COMMAND_LINE_RUN && args->tlsCert.empty() != args->tlsKey.empty()) {
        args->error = args->tlsKey.empty() ? "--tls-cert needs --tls-key" : "--tls-key needs --tls-cert";
        return COMMAND_LINE_WRONG;
    }
    return outcome;
}
