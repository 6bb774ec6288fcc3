/* quillmoot-bridge's options: the relay, the broker and its topic, the site, the broker's credentials. */
#include "args.h"
#include "host_address.h"

#include <cstdio>
#include <fstream>
#include <mosquitto.h>
#include <sys/stat.h>

// Turns the bridge's command line into checked settings, and afterwards settles the site's name
// and the broker's password. ParseBridgeArguments has the option table fill BridgeArgs and then
// checks what only the whole line can show, such as a missing option. ChooseSiteName and
// LoadBrokerPassword work on the filled BridgeArgs, and the caller hands them the host's name and
// the environment's value. Failures come back as a message in an error string beside the result;
// nothing here prints or exits.
const char* BridgeUsage()
{
    return "Usage: quillmoot-bridge --relay HOST[:PORT] --broker HOST[:PORT][,...] --topic TOPIC "
           "[OPTION]...\n"
           "Joins the Quillmoot relay on HOST (port 7777) to the others on an MQTT broker\n"
           "(port 1883): every text said here is published to TOPIC/SITE, every text other\n"
           "bridges publish under TOPIC/+ is said here. Several relays, one room.\n"
           "A clustered broker's nodes are given comma-separated (or --broker again): the\n"
           "bridge starts at one of them at random and moves to the next when it is lost.\n"
           "\n"
           "  --name SITE           this site's name, one per bridge on the broker: its topic\n"
           "                        level and its session (default: the --user name, else the\n"
           "                        host's name); at most 64 bytes, no + # or /\n"
           "  --tls-ca FILE         talk TLS to the broker, trusting the CA certificates in FILE\n"
           "  --user NAME           log in to the broker as NAME\n"
           "  --password-file FILE  the password, on FILE's first line (else from the\n"
           "                        environment variable QUILLMOOT_BROKER_PASSWORD)\n"
           "  -h, --help            show this help and exit\n"
           "  -V, --version         show the version and exit\n"
           "\n"
           "Exit status: 0 after SIGTERM or SIGINT; 1 when it cannot run, or when another\n"
           "bridge connected under the same SITE; 2 bad usage.\n";
}

/* True when text is UTF-8 without control characters, as MQTT wants its topics and names. */
static bool IsPlainUtf8(const std::string& text)
{
    // MQTT puts a two-byte length before a string, hence 65535. Testing the size first also keeps
    // the cast to int in range.
    return text.size() <= 65535 &&
           mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS;
}

/*
 * Takes the scheme off one of --broker's addresses, when it has one: the first sets the broker's
 * kind, the others must name the same. Returns false with args->error set.
 */
static bool TakeScheme(std::string* address, bool first, BridgeArgs* args)
{
    size_t end = address->find("://");
    if (end == std::string::npos)
        return true;
    std::string scheme = address->substr(0, end);
    if (scheme != "nats" && scheme != "mqtt") {
        args->error = "the broker's scheme must be mqtt:// or nats://, not '" + scheme + "://'";
        return false;
    }
    BrokerKind kind = scheme == "nats" ? BROKER_NATS : BROKER_MQTT;
    if (!first && kind != args->brokerKind) {
        args->error = "the broker's nodes must all speak MQTT or all NATS";
        return false;
    }
    args->brokerKind = kind;
    address->erase(0, end + 3);
    return true;
}

/*
 * Takes one --broker's comma-separated [SCHEME://]HOST[:PORT]s as more nodes of the broker: --broker
 * given again adds to them. Returns false with args->error set.
 */
static bool AddBrokers(const std::string& value, BridgeArgs* args)
{
    size_t start = 0;
    for (;;) {
        size_t comma = value.find(',', start);
        // For "a,b:1884" the first turn takes 1 character from 0, "a"; the second starts at 2,
        // finds no comma and takes the rest, "b:1884". A comma at the end gives one more, empty
        // address, which goes through the same parsing.
        std::string address = value.substr(start, comma == std::string::npos ? comma : comma - start);
        // Whether a node is the first is judged by the list, not by this value, so a second
        // --broker must also keep to the first one's kind.
        if (!TakeScheme(&address, args->brokers.empty(), args))
            return false;
        // Must come after TakeScheme, which may just have changed the kind and with it the default
        // port.
        unsigned short defaultPort = args->brokerKind == BROKER_NATS ? NATS_PORT : BROKER_PORT;
        BrokerAddress broker{"", defaultPort};
        if (!ParseHostAddress(address, defaultPort, &broker.host, &broker.port, &args->error))
            return false;
        // Nodes taken before a bad one stay in the list even though the call then fails.
        args->brokers.push_back(broker);
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

/* The room's topic must be one every site's topic can go under: no wildcards, none of the broker's own. */
static bool CheckTopic(BridgeArgs* args)
{
    const std::string& topic = args->topic;
    // The first test that fits decides the message. The closing "" clears any earlier error, and
    // the return below reads it as success.
    args->error = topic.find_first_of("+#") != std::string::npos ? "TOPIC must not hold the wildcards + or #"
                  : topic[0] == '$' ? "TOPIC must not begin with $ (the broker's own)"
                  : topic.size() > TOPIC_LIMIT
                      ? "TOPIC must not be longer than " + std::to_string(TOPIC_LIMIT) + " bytes"
                  : !IsPlainUtf8(topic) ? "TOPIC must be UTF-8 without control characters"
                                        : "";
    return args->error.empty();
}

/* Checks that the needed options came and splits the relay's address. */
static CommandLineOutcome Complete(BridgeArgs* args)
{
    // Only the first gap is named: with no options at all the error is "no --relay given". An
    // option whose value is empty counts as missing, so CheckTopic never gets an empty topic.
    const char* missing = args->relayAddress.empty() ? "--relay"
                          : args->brokers.empty()    ? "--broker"
                          : args->topic.empty()      ? "--topic"
                                                     : nullptr;
    if (missing != nullptr) {
        args->error = std::string("no ") + missing + " given";
        return COMMAND_LINE_WRONG;
    }
    // The order matters: CheckTopic overwrites args->error, even with "", so it must not run after
    // the address has failed to parse.
    bool parsed =
        ParseHostAddress(args->relayAddress, RELAY_PORT, &args->relayHost, &args->relayPort, &args->error) &&
        CheckTopic(args);
    return parsed ? COMMAND_LINE_RUN : COMMAND_LINE_WRONG;
}

// Each row pairs an option with the function that takes its value. The broker has its own, because
// its value is split and checked at once and adds to a list when given again.
static const OptionRow<BridgeArgs> OPTIONS[] = {
    {{"relay", 0, "HOST[:PORT]"}, SetText<BridgeArgs, &BridgeArgs::relayAddress>},
    {{"broker", 0, "HOST[:PORT][,...]", OPTION_REPEATABLE}, AddBrokers},
    {{"topic", 0, "TOPIC"}, SetText<BridgeArgs, &BridgeArgs::topic>},
    {{"name", 0, "SITE"}, SetText<BridgeArgs, &BridgeArgs::site>},
    {{"tls-ca", 0, "FILE"}, SetText<BridgeArgs, &BridgeArgs::tlsCa>},
    {{"user", 0, "NAME"}, SetText<BridgeArgs, &BridgeArgs::user>},
    {{"password-file", 0, "FILE"}, SetText<BridgeArgs, &BridgeArgs::passwordFile>},
};

CommandLineOutcome ParseBridgeArguments(int argc, char** argv, BridgeArgs* args)
{
    CommandLineOutcome outcome = ReadOptions(argc, argv, OPTIONS, 0, args);
    // Any other outcome is passed on as it is, so a line that is not to run the bridge is not also
    // faulted for missing options.
    return outcome == COMMAND_LINE_RUN ? Complete(args) : outcome;
}

// The first name that is not empty wins, and only that one is checked: a bad --user name is not
// passed over for the host's. *site is set even on failure, *error only then.
bool ChooseSiteName(const BridgeArgs& args, const std::string& hostName, std::string* site,
                    std::string* error)
{
    *site = !args.site.empty() ? args.site : !args.user.empty() ? args.user : hostName;
    // Repeats the choice above so that the message tells where the bad name came from; the two
    // must keep the same order.
    const char* from = !args.site.empty()   ? "--name"
                       : !args.user.empty() ? "the --user name"
                                            : "the host's name";
    // The name is one level of the topic. A name like "lab/east" would make two, which the other
    // bridges' TOPIC/+ does not match.
    std::string wrong = site->empty() ? "is empty"
                        : site->size() > SITE_NAME_LIMIT
                            ? "is longer than " + std::to_string(SITE_NAME_LIMIT) + " bytes"
                        : site->find_first_of("+#/") != std::string::npos ? "holds + # or /"
                        : !IsPlainUtf8(*site) ? "is not UTF-8 without control characters"
                                              : "";
    if (!wrong.empty())
        *error = std::string("the site's name (") + from + ") " + wrong + ": give one with --name";
    return wrong.empty();
}

/* A warning when the file at path is open to others than its owner, as ssh gives for keys; else "". */
static std::string PasswordFileWarning(const std::string& path)
{
    struct stat status;
    // 077 covers the rights of group and others: 0640 leaves 040 and warns, 0600 leaves 0 and does
    // not. A failing stat gives no warning either.
    if (stat(path.c_str(), &status) != 0 || (status.st_mode & 077) == 0)
        return "";
    char mode[8];
    // The mask leaves at most four octal digits, which fit in mode with the closing NUL.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return "the password file " + path + " is open to others than its owner (mode " + mode +
           "): keep it at 0600 (chmod 600 " + path + ")";
}

// The password file goes before the environment, which is not consulted once a file is named, even
// if that file cannot be read. Having no password at all is no error.
bool LoadBrokerPassword(const BridgeArgs& args, const char* environmentValue, std::string* password,
                        std::string* warning, std::string* error)
{
    password->clear();
    warning->clear();
    if (!args.passwordFile.empty()) {
        std::ifstream file(args.passwordFile);
        // A file without a single byte fails here, while an empty first line is read as an empty
        // password.
        if (!file || !std::getline(file, *password)) {
            *error = "cannot read a password from " + args.passwordFile;
            return false;
        }
        // getline takes off only the LF, so a file with CR LF line ends would otherwise add a CR
        // to the password.
        if (!password->empty() && password->back() == '\r')
            password->pop_back();
        *warning = PasswordFileWarning(args.passwordFile);
    } else if (environmentValue != nullptr) {
        *password = environmentValue;
    }
    // Also applies to a password from the environment: with the variable set and no --user, the
    // call fails. A user without a password passes.
    if (!password->empty() && args.user.empty()) {
        *error = "a password needs --user";
        return false;
    }
    return true;
}
