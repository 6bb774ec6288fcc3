/* quillmoot-bridge's command line. */
#ifndef QUILLMOOT_BRIDGE_ARGS_H
#define QUILLMOOT_BRIDGE_ARGS_H

#include <string>
#include <vector>

constexpr unsigned short RELAY_PORT = 7777;
constexpr unsigned short BROKER_PORT = 1883;
constexpr unsigned short NATS_PORT = 4222;
/* Where the broker's password comes from when no --password-file is given. */
constexpr const char* PASSWORD_VARIABLE = "QUILLMOOT_BROKER_PASSWORD";

enum ArgsOutcome {
    ARGS_RUN,
    ARGS_HELP,
    ARGS_VERSION,
    ARGS_WRONG
};

/* What the broker speaks, from the scheme before its addresses: mqtt:// (the default) or nats://. */
enum BrokerKind {
    BROKER_MQTT,
    BROKER_NATS
};

/* One node of the broker: the bridge reaches the broker through any of them. */
struct BrokerAddress {
    std::string host;
    unsigned short port;
};

struct BridgeArgs {
    std::string relayAddress; /* HOST[:PORT] as given, split into the two fields below */
    std::string relayHost;
    unsigned short relayPort = RELAY_PORT;
    std::string brokerAddress; /* HOST[:PORT]s as given, comma-separated, split into brokers */
    std::vector<BrokerAddress> brokers;
    BrokerKind brokerKind = BROKER_MQTT;
    std::string topic;
    std::string site; /* empty: the host's name */
    std::string tlsCa;
    std::string user;
    std::string passwordFile;
    std::string error; /* with ARGS_WRONG: what is wrong, one line */
};

/* Reads the command line (argv[1] on). ARGS_WRONG comes with args->error set. */
ArgsOutcome ParseBridgeArguments(int argc, char** argv, BridgeArgs* args);

const char* BridgeUsage();

/*
 * The broker's password: the first line of --password-file, else the environment's value (given as
 * environmentValue, null when unset), else none. Returns false with error set when the file cannot
 * be read or a password comes without --user.
 */
bool LoadBrokerPassword(const BridgeArgs& args, const char* environmentValue, std::string* password,
                        std::string* error);

#endif
