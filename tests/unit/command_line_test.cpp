/* The command lines of quillmoot-chat, quillmoot-web and quillmoot-bridge, read the one shared way:
   the same forms, abbreviations and refusals through each program's own parser, and the checks of
   HOST that all three take. */
#include "../../src/bridge/args.h"
#include "../../src/chat/args.h"
#include "host_address.h"
#include "web.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/* What one program's parser made of a command line: its outcome, its error, and the values the
   cases look at, in one line. */
struct Reading {
    CommandLineOutcome outcome;
    std::string error;
    std::string values;
};

/* The words as argv, after the program's name; getopt_long may reorder the pointers. */
template <typename Args>
Reading Read(std::vector<std::string> words, CommandLineOutcome (*parse)(int, char**, Args*),
             std::string (*values)(const Args&))
{
    std::vector<char*> argv{const_cast<char*>("program")};
    for (std::string& word : words)
        argv.push_back(&word[0]);
    Args args;
    CommandLineOutcome outcome = parse(static_cast<int>(argv.size()), argv.data(), &args);
    return {outcome, args.error, outcome == COMMAND_LINE_RUN ? values(args) : ""};
}

std::string ChatValues(const ChatArgs& args)
{
    return args.name + "|" + args.host + ":" + std::to_string(args.port) + "|" +
           (args.receiveOnly ? "r" : "") + (args.timestamps ? "t" : "") + (args.reconnect ? "c" : "");
}

std::string WebValues(const WebArgs& args)
{
    std::string values = args.listenAddress + ":" + std::to_string(args.listenPort) + "|" + args.relayHost +
                         ":" + std::to_string(args.relayPort) + "|";
    for (const std::string& name : args.hostNames)
        values += name + ",";
    return values;
}

std::string BridgeValues(const BridgeArgs& args)
{
    std::string values = args.relayHost + ":" + std::to_string(args.relayPort) + "|";
    for (const BrokerAddress& broker : args.brokers)
        values += broker.host + ":" + std::to_string(broker.port) + ",";
    return values + "|" + args.topic + "|" + args.site;
}

Reading Chat(std::vector<std::string> words)
{
    return Read<ChatArgs>(words, ParseArguments, ChatValues);
}

Reading Web(std::vector<std::string> words)
{
    return Read<WebArgs>(words, ParseWebArguments, WebValues);
}

/* The bridge's line with the options it needs, given before the case's own words. */
Reading Bridge(std::vector<std::string> words)
{
    words.insert(words.begin(), {"--broker", "mq", "--topic", "room"});
    return Read<BridgeArgs>(words, ParseBridgeArguments, BridgeValues);
}

struct Case {
    Reading (*program)(std::vector<std::string>);
    std::vector<std::string> words;
    CommandLineOutcome outcome;
    const char* expected; /* the values with COMMAND_LINE_RUN, else the error ("" for none) */
};

TEST(CommandLines, TheProgramsTakeTheSameFormsAndRefuseTheSameWays)
{
    const Case cases[] = {
        /* A value after its option, after '=', glued to its letter, and after a beginning of the name. */
        {Web, {"-l8081"}, COMMAND_LINE_RUN, "0.0.0.0:8081|127.0.0.1:7777|"},
        {Web, {"-l", "8081"}, COMMAND_LINE_RUN, "0.0.0.0:8081|127.0.0.1:7777|"},
        {Web, {"--listen=8081"}, COMMAND_LINE_RUN, "0.0.0.0:8081|127.0.0.1:7777|"},
        {Web, {"--listen", "8081"}, COMMAND_LINE_RUN, "0.0.0.0:8081|127.0.0.1:7777|"},
        {Web,
         {"--lis", "127.0.0.2:8081", "--rel=relay.lan:7000"},
         COMMAND_LINE_RUN,
         "127.0.0.2:8081|relay.lan:7000|"},
        {Chat, {"-nalice", "relay"}, COMMAND_LINE_RUN, "alice|relay:7777|"},
        {Chat, {"relay:7000", "--na", "alice", "-rt"}, COMMAND_LINE_RUN, "alice|relay:7000|rt"},
        {Chat, {"--name=a b", "--reco", "relay"}, COMMAND_LINE_RUN, "a b|relay:7777|c"},
        {Bridge, {"--rel", "10.0.0.5", "--na=north"}, COMMAND_LINE_RUN, "10.0.0.5:7777|mq:1883,|room|north"},
        /* A single option given twice, by any of its forms; a repeatable one and flags may come again. */
        {Chat, {"-n", "a", "--name", "b", "relay"}, COMMAND_LINE_WRONG, "--name given twice"},
        {Web, {"-l1", "--lis=2"}, COMMAND_LINE_WRONG, "--listen given twice"},
        {Web, {"-r", "a", "--relay=b"}, COMMAND_LINE_WRONG, "--relay given twice"},
        {Bridge, {"--relay", "r", "--relay", "s"}, COMMAND_LINE_WRONG, "--relay given twice"},
        {Bridge, {"--relay=r:7001", "--broker", "mq2"}, COMMAND_LINE_RUN, "r:7001|mq:1883,mq2:1883,|room|"},
        {Web,
         {"--host", "a.lan", "--ho=b.lan"},
         COMMAND_LINE_RUN,
         "0.0.0.0:8080|127.0.0.1:7777|a.lan,b.lan,"},
        {Chat, {"-t", "--timestamps", "-tt", "relay"}, COMMAND_LINE_RUN, "|relay:7777|t"},
        /* Beginnings of more than one name, unknown options, values missing, empty, unwanted or of two lines. */
        {Chat,
         {"--re", "relay"},
         COMMAND_LINE_WRONG,
         "ambiguous option '--re' (--receive-only, --reconnect)"},
        {Web, {"--h", "x"}, COMMAND_LINE_WRONG, "ambiguous option '--h' (--host, --help)"},
        {Bridge,
         {"--relay", "r", "--t=x"},
         COMMAND_LINE_WRONG,
         "ambiguous option '--t=x' (--topic, --tls-ca)"},
        {Chat, {"-xt", "relay"}, COMMAND_LINE_WRONG, "unknown option '-x'"},
        {Chat, {"relay"}, COMMAND_LINE_RUN, "|relay:7777|"}, /* nothing left over of the -t above */
        {Web, {"--relays", "x"}, COMMAND_LINE_WRONG, "unknown option '--relays'"},
        {Bridge, {"--relay", "r", "-r"}, COMMAND_LINE_WRONG, "unknown option '-r'"},
        {Chat, {"relay", "-n"}, COMMAND_LINE_WRONG, "-n needs a NAME"},
        {Web, {"--listen"}, COMMAND_LINE_WRONG, "--listen needs a [ADDR:]PORT"},
        {Web, {"--host="}, COMMAND_LINE_WRONG, "--host needs a NAME"},
        {Bridge, {"--relay", "r", "--password-file="}, COMMAND_LINE_WRONG, "--password-file needs a FILE"},
        {Chat, {"--reconnect=yes", "relay"}, COMMAND_LINE_WRONG, "--reconnect takes no value"},
        {Chat, {"-n", "a\nb", "relay"}, COMMAND_LINE_WRONG, "the NAME of --name must be one line"},
        {Bridge, {"--relay", "r", "--name=x\r"}, COMMAND_LINE_WRONG, "the SITE of --name must be one line"},
        /* Operands: the chat's one HOST, none for the others. */
        {Chat, {"one", "two"}, COMMAND_LINE_WRONG, "unexpected argument 'two'"},
        {Web, {"stray"}, COMMAND_LINE_WRONG, "unexpected argument 'stray'"},
        {Bridge, {"--relay", "r", "stray"}, COMMAND_LINE_WRONG, "unexpected argument 'stray'"},
        /* Bad values, by each program's own checks of HOST[:PORT] and addresses. */
        {Web,
         {"--listen", "127.0.0.01:8081"},
         COMMAND_LINE_WRONG,
         "bad listening address '127.0.0.01' (an IPv4 address such as 0.0.0.0, without leading zeros)"},
        {Web,
         {"--relay", "010.0.0.1"},
         COMMAND_LINE_WRONG,
         "bad IPv4 address '010.0.0.1' (four numbers 0 to 255, without leading zeros)"},
        {Chat, {"relay:0"}, COMMAND_LINE_WRONG, "bad port '0' (1 to 65535)"},
        {Chat, {"re lay"}, COMMAND_LINE_WRONG, "bad host name 're lay' (letters, digits, '-', '_' and dots)"},
        {Bridge, {"--relay", "r:70000"}, COMMAND_LINE_WRONG, "bad port '70000' (1 to 65535)"},
        /* Help and version wherever they come, in any form, before what would be wrong after them. */
        {Chat, {"relay", "--he"}, COMMAND_LINE_HELP, ""},
        {Chat, {"/?"}, COMMAND_LINE_HELP, ""},
        {Web, {"-h", "--bogus"}, COMMAND_LINE_HELP, ""},
        {Bridge, {"--vers"}, COMMAND_LINE_VERSION, ""},
        {Web, {"-V"}, COMMAND_LINE_VERSION, ""},
        {Bridge, {"--relay", "r", "--help=x"}, COMMAND_LINE_WRONG, "--help takes no value"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& word : c.words)
            line += " " + word;
        Reading reading = c.program(c.words);
        EXPECT_EQ(reading.outcome, c.outcome) << line << ": " << reading.error;
        EXPECT_EQ(c.outcome == COMMAND_LINE_RUN ? reading.values : reading.error, c.expected) << line;
    }
}

TEST(CommandLines, HostsAreAddressesWrittenPlainlyOrNames)
{
    const std::pair<const char*, bool> addresses[] = {
        {"127.0.0.1", true},   {"0.0.0.0", true},   {"255.255.255.255", true}, {"10.0.0.10", true},
        {"127.0.0.01", false}, {"01.2.3.4", false}, {"256.0.0.1", false},      {"1.2.3", false},
        {"1.2.3.4.5", false},  {"1..3.4", false},   {"1.2.3.4 ", false},       {"1.2.3.", false},
    };
    for (const auto& address : addresses) {
        EXPECT_EQ(IsIpv4Address(address.first), address.second) << address.first;
        EXPECT_EQ(IsHost(address.first), address.second) << address.first;
    }
    const std::pair<const char*, bool> names[] = {
        {"relay.lan", true},
        {"vm_1", true},
        {"chat.example.org.", true},
        {"x", true},
        {"", false},
        {".lan", false},
        {"a b", false},
        {"relay:7777", false},
        {"123", false},
        {"[::1]", false},
        {"caf\xc3\xa9", false},
        {"a\tb", false},
    };
    for (const auto& name : names)
        EXPECT_EQ(IsHost(name.first), name.second) << name.first;
}

} // namespace
