/* quillmoot-bridge's options: the relay, the broker and its topic, the site, the broker's credentials. */
#include "args.h"
#include "host_address.h"

#include <cstring>
#include <fstream>

const char* BridgeUsage()
{
    return "Usage: quillmoot-bridge --relay HOST[:PORT] --broker HOST[:PORT][,...] --topic TOPIC "
           "[OPTION]...\n"
           "Joins the Quillmoot relay on HOST (port 7777) to the others on an MQTT broker\n"
           "(port 1883): every text said here is published to TOPIC, every text other\n"
           "bridges publish there is said here. Several relays, one room.\n"
           "A clustered broker's nodes are given comma-separated (or --broker again): the\n"
           "bridge starts at one of them at random and moves to the next when it is lost.\n"
           "\n"
           "  --name SITE           this site's name, one per bridge on the broker, under which\n"
           "                        the broker keeps its session (default: the host's name)\n"
           "  --tls-ca FILE         talk TLS to the broker, trusting the CA certificates in FILE\n"
           "  --user NAME           log in to the broker as NAME\n"
           "  --password-file FILE  the password, on FILE's first line (else from the\n"
           "                        environment variable QUILLMOOT_BROKER_PASSWORD)\n"
           "  -h, --help            show this help and exit\n"
           "  -V, --version         show the version and exit\n"
           "\n"
           "Exit status: 0 after SIGTERM or SIGINT, 1 when it cannot run, 2 bad usage.\n";
}

struct OptionSlot {
    const char* name;
    std::string BridgeArgs::*field;
};

static const OptionSlot OPTIONS[] = {
    {"--relay", &BridgeArgs::relayAddress},
    {"--broker", &BridgeArgs::brokerAddress},
    {"--topic", &BridgeArgs::topic},
    {"--name", &BridgeArgs::site},
    {"--tls-ca", &BridgeArgs::tlsCa},
    {"--user", &BridgeArgs::user},
    {"--password-file", &BridgeArgs::passwordFile},
};

/* The option named by arg ("--name" or "--name=VALUE"), or null; *inlineValue set for the second. */
static const OptionSlot* FindOption(const std::string& arg, std::string* inlineValue, bool* hasInline)
{
    for (const OptionSlot& option : OPTIONS) {
        size_t length = std::strlen(option.name);
        if (arg.compare(0, length, option.name) != 0)
            continue;
        if (arg.size() == length) {
            *hasInline = false;
            return &option;
        }
        if (arg[length] == '=') {
            *inlineValue = arg.substr(length + 1);
            *hasInline = true;
            return &option;
        }
    }
    return nullptr;
}

/* Stores one option's value. Returns false with args->error set when it is not acceptable. */
static bool StoreOption(const OptionSlot& option, const std::string& value, BridgeArgs* args)
{
    if (value.empty() || value.find_first_of("\r\n") != std::string::npos) {
        args->error = std::string(option.name) + " needs a value of one line";
        return false;
    }
    std::string& field = args->*option.field;
    /* --broker given again names more nodes of the broker; any other option given again replaces. */
    field = option.field == &BridgeArgs::brokerAddress && !field.empty() ? field + "," + value : value;
    return true;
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

/* Splits the comma-separated [SCHEME://]HOST[:PORT]s of --broker. Returns false with args->error set. */
static bool SplitBrokers(BridgeArgs* args)
{
    size_t start = 0;
    for (;;) {
        size_t comma = args->brokerAddress.find(',', start);
        std::string address =
            args->brokerAddress.substr(start, comma == std::string::npos ? comma : comma - start);
        if (!TakeScheme(&address, start == 0, args))
            return false;
        unsigned short defaultPort = args->brokerKind == BROKER_NATS ? NATS_PORT : BROKER_PORT;
        BrokerAddress broker{"", defaultPort};
        if (!ParseHostAddress(address, defaultPort, &broker.host, &broker.port, &args->error))
            return false;
        args->brokers.push_back(broker);
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

/* The topic must be one a text can be published to: no wildcards. */
static bool CheckTopic(BridgeArgs* args)
{
    if (args->topic.find_first_of("+#") != std::string::npos) {
        args->error = "TOPIC must not hold the wildcards + or #";
        return false;
    }
    return true;
}

/* Checks that the needed options came and splits the two addresses. */
static ArgsOutcome Complete(BridgeArgs* args)
{
    const char* missing = args->relayAddress.empty()    ? "--relay"
                          : args->brokerAddress.empty() ? "--broker"
                          : args->topic.empty()         ? "--topic"
                                                        : nullptr;
    if (missing != nullptr) {
        args->error = std::string("no ") + missing + " given";
        return ARGS_WRONG;
    }
    bool parsed =
        ParseHostAddress(args->relayAddress, RELAY_PORT, &args->relayHost, &args->relayPort, &args->error) &&
        SplitBrokers(args) && CheckTopic(args);
    return parsed ? ARGS_RUN : ARGS_WRONG;
}

ArgsOutcome ParseBridgeArguments(int argc, char** argv, BridgeArgs* args)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help")
            return ARGS_HELP;
        if (arg == "-V" || arg == "--version")
            return ARGS_VERSION;
        std::string value;
        bool hasInline = false;
        const OptionSlot* option = FindOption(arg, &value, &hasInline);
        if (option == nullptr) {
            args->error = "unknown argument '" + arg + "'";
            return ARGS_WRONG;
        }
        if (!hasInline && i + 1 >= argc) {
            args->error = arg + " needs a value";
            return ARGS_WRONG;
        }
        if (!StoreOption(*option, hasInline ? value : argv[++i], args))
            return ARGS_WRONG;
    }
    return Complete(args);
}

bool LoadBrokerPassword(const BridgeArgs& args, const char* environmentValue, std::string* password,
                        std::string* error)
{
    password->clear();
    if (!args.passwordFile.empty()) {
        std::ifstream file(args.passwordFile);
        if (!file || !std::getline(file, *password)) {
            *error = "cannot read a password from " + args.passwordFile;
            return false;
        }
        if (!password->empty() && password->back() == '\r')
            password->pop_back();
    } else if (environmentValue != nullptr) {
        *password = environmentValue;
    }
    if (!password->empty() && args.user.empty()) {
        *error = "a password needs --user";
        return false;
    }
    return true;
}
