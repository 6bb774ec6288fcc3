/* quillmoot-bridge's command line. */
#ifndef QUILLMOOT_BRIDGE_ARGS_H
#define QUILLMOOT_BRIDGE_ARGS_H

#include "command_line.h"
#include "wire.h"

#include <cstddef>
#include <string>
#include <vector>

constexpr unsigned short BROKER_PORT = 1883;
constexpr unsigned short NATS_PORT = 4222;
/* The site's name is one topic level under the room's: at most this many bytes. */
constexpr size_t SITE_NAME_LIMIT = 64;
/* The room's topic, at most this many bytes, so that a text at the relay's limit fits one packet. */
constexpr size_t TOPIC_LIMIT = 1024;
/* Where the broker's password comes from when no --password-file is given. */
constexpr const char* PASSWORD_VARIABLE = "QUILLMOOT_BROKER_PASSWORD";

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
    std::vector<BrokerAddress> brokers; /* every --broker's nodes, in the order given */
    BrokerKind brokerKind = BROKER_MQTT;
    std::string topic;
    std::string site; /* empty: the --user name, else the host's name */
    std::string tlsCa;
    std::string user;
    std::string passwordFile;
    std::string error; /* with COMMAND_LINE_WRONG: what is wrong, one line */
};

/* Reads the command line (argv[1] on). COMMAND_LINE_WRONG comes with args->error set. */
CommandLineOutcome ParseBridgeArguments(int argc, char** argv, BridgeArgs* args);

const char* BridgeUsage();

/*
 * The site's name: --name, else the --user name, else hostName. Returns false with error set when
 * it cannot be one topic level (empty, longer than SITE_NAME_LIMIT, holding + # / or a control
 * character, or not UTF-8).
 */
bool ChooseSiteName(const BridgeArgs& args, const std::string& hostName, std::string* site,
                    std::string* error);

/*
 * The broker's password: the first line of --password-file, else the environment's value (given as
 * environmentValue, null when unset), else none. warning is set when the file is open to others than
 * its owner. Returns false with error set when the file cannot be read or a password comes without
 * --user.
 */
bool LoadBrokerPassword(const BridgeArgs& args, const char* environmentValue, std::string* password,
                        std::string* warning, std::string* error);

#endif
