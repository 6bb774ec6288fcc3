/*
 * quillmoot-web's command line: [--listen [ADDR:]PORT] [--relay HOST[:PORT]] [--host NAME]...
 * [--tls-cert FILE --tls-key FILE], --help, --version.
 */
#include "web.h"

#include "host_address.h"

const char* WebUsageText()
{
    return "Usage: quillmoot-web [--listen [ADDR:]PORT] [--relay HOST[:PORT]] [--host NAME]...\n"
           "                     [--tls-cert FILE --tls-key FILE]\n"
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
           "  -h, --help                show this help and exit\n"
           "  -V, --version             show the version and exit\n"
           "\n"
           "People open http://ADDRESS:PORT/ (https:// with TLS) in a browser. Stop with\n"
           "Ctrl+C, SIGTERM or, without TLS, SIGHUP.\n"
           "Exit status: 0 stopped, 2 bad usage, certificate or key, or cannot listen.\n";
}

bool IsIpv4Address(const std::string& text)
{
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        size_t end = part < 3 ? text.find('.', start) : text.size();
        if (end == std::string::npos)
            return false;
        std::string number = text.substr(start, end - start);
        if (number.empty() || number.size() > 3 ||
            number.find_first_not_of("0123456789") != std::string::npos || std::stoi(number) > 255)
            return false;
        start = end + 1;
    }
    return true;
}

/* Reads --listen's value into args. Returns "" or what is wrong. */
static std::string ParseListen(const std::string& value, WebArgs* args)
{
    size_t colon = value.rfind(':');
    std::string digits = colon == std::string::npos ? value : value.substr(colon + 1);
    if (colon != std::string::npos) {
        args->listenAddress = value.substr(0, colon);
        if (!IsIpv4Address(args->listenAddress))
            return "bad listening address '" + args->listenAddress + "' (an IPv4 address such as 0.0.0.0)";
    }
    if (!ParsePort(digits, &args->listenPort))
        return "bad port '" + digits + "' (1 to 65535)";
    return "";
}

/* Reads --relay's value into args. Returns "" or what is wrong. */
static std::string ParseRelay(const std::string& value, WebArgs* args)
{
    std::string error;
    return ParseHostAddress(value, args->relayPort, &args->relayHost, &args->relayPort, &error) ? "" : error;
}

/* Adds --host's value to args. Returns "" or what is wrong. */
static std::string ParseHostName(const std::string& value, WebArgs* args)
{
    if (value.empty() || value[0] == '.' ||
        value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
            std::string::npos)
        return "bad host name '" + value + "' (a name such as chat.example.org, without a port)";
    args->hostNames.push_back(value);
    return "";
}

/* Reads a file option's value into *file. Returns "" or what is wrong. */
static std::string ParseFileName(const std::string& option, const std::string& value, std::string* file)
{
    *file = value;
    return value.empty() ? option + " needs a file name" : "";
}

/*
 * Takes the value of the option at argv[*i], given as "--opt=VALUE" or "--opt VALUE". Returns false
 * with args->error set when there is none.
 */
static bool TakeValue(int argc, char** argv, int* i, const std::string& longName, std::string* value,
                      WebArgs* args)
{
    std::string arg = argv[*i];
    if (arg.rfind(longName + "=", 0) == 0) {
        *value = arg.substr(longName.size() + 1);
        return true;
    }
    if (*i + 1 >= argc) {
        args->error = arg + " needs a value";
        return false;
    }
    *value = argv[++*i];
    return true;
}

WebArgsOutcome ParseWebArguments(int argc, char** argv, WebArgs* args)
{
    bool seenListen = false, seenRelay = false, seenCert = false, seenKey = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool listen = arg == "-l" || arg == "--listen" || arg.rfind("--listen=", 0) == 0;
        bool relay = arg == "-r" || arg == "--relay" || arg.rfind("--relay=", 0) == 0;
        bool host = arg == "--host" || arg.rfind("--host=", 0) == 0;
        bool cert = arg == "--tls-cert" || arg.rfind("--tls-cert=", 0) == 0;
        bool key = arg == "--tls-key" || arg.rfind("--tls-key=", 0) == 0;
        if (arg == "-h" || arg == "--help" || arg == "/?")
            return WEB_HELP;
        if (arg == "-V" || arg == "--version")
            return WEB_VERSION;
        if (!listen && !relay && !host && !cert && !key) {
            args->error =
                arg[0] == '-' ? "unknown option '" + arg + "'" : "unexpected argument '" + arg + "'";
            return WEB_WRONG;
        }
        std::string name = host     ? "--host"
                           : listen ? "--listen"
                           : relay  ? "--relay"
                           : cert   ? "--tls-cert"
                                    : "--tls-key";
        bool* seen = listen ? &seenListen : relay ? &seenRelay : cert ? &seenCert : &seenKey;
        if (!host && *seen) {
            args->error = name + " given twice";
            return WEB_WRONG;
        }
        if (!host)
            *seen = true; /* --host alone may come again */
        std::string value;
        if (!TakeValue(argc, argv, &i, name, &value, args))
            return WEB_WRONG;
        args->error = host     ? ParseHostName(value, args)
                      : listen ? ParseListen(value, args)
                      : relay  ? ParseRelay(value, args)
                               : ParseFileName(name, value, cert ? &args->tlsCert : &args->tlsKey);
        if (!args->error.empty())
            return WEB_WRONG;
    }
    if (seenCert != seenKey)
        args->error = seenCert ? "--tls-cert needs --tls-key" : "--tls-key needs --tls-cert";
    return args->error.empty() ? WEB_RUN : WEB_WRONG;
}
