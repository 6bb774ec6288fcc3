/* quillmoot-chat's command line: [OPTION]... HOST[:PORT]. */
#include "args.h"

#include "host_address.h"

#include <vector>

// Turns the command line into a ChatArgs and holds the help text that describes it. ParseArguments
// lets ReadOptions fill the fields through the OPTIONS table and collect the operands, then splits
// the first operand into host and port.
const char* UsageText()
{
    return "Usage: quillmoot-chat [OPTION]... HOST[:PORT]\n"
           "Chat through the Quillmoot relay on HOST (a name or an IPv4 address), port 7777.\n"
           "Each line you type is sent as one text; texts from the others appear above it.\n"
           "Off a terminal, sends standard input line by line and writes what arrives to\n"
           "standard output, one text per line, in UTF-8.\n"
           "\n"
           "  -n, --name NAME      sign each line you send \"NAME: \"\n"
           "  -r, --receive-only   never read standard input: only show what arrives\n"
           "  -t, --timestamps     show each received line with its time of arrival (HH:MM)\n"
           "      --reconnect      when the server goes away, connect again until it is back\n"
           "  -h, --help, /?       show this help and exit\n"
           "  -V, --version        show the version and exit\n"
           "\n"
           "Leave with Ctrl+D (on Windows Ctrl+Z, then Enter) or Ctrl+C.\n"
           "Exit status: 0 you left, 1 the connection was lost, 2 cannot connect or bad usage.\n";
}

// Each row ties an option's names to the ChatArgs field it sets. A nullptr in third place marks an
// option without a value, and 0 for the letter one with only a long form, as --reconnect.
static const OptionRow<ChatArgs> OPTIONS[] = {
    {{"name", 'n', "NAME"}, SetText<ChatArgs, &ChatArgs::name>},
    {{"receive-only", 'r', nullptr}, SetFlag<ChatArgs, &ChatArgs::receiveOnly>},
    {{"timestamps", 't', nullptr}, SetFlag<ChatArgs, &ChatArgs::timestamps>},
    {{"reconnect", 0, nullptr}, SetFlag<ChatArgs, &ChatArgs::reconnect>},
};

CommandLineOutcome ParseArguments(int argc, char** argv, ChatArgs* args)
{
    std::vector<std::string> hosts;
    CommandLineOutcome outcome = ReadOptions(argc, argv, OPTIONS, 1, args, &hosts);
    // Any outcome but COMMAND_LINE_RUN goes back before the operands are looked at, so asking for
    // help does not fail for want of a HOST.
    if (outcome != COMMAND_LINE_RUN)
        return outcome;
    if (hosts.empty()) {
        args->error = "no HOST given";
        return COMMAND_LINE_WRONG;
    }
    // hosts[0] exists only because the empty case has returned above.
    bool parsed = ParseHostAddress(hosts[0], RELAY_PORT, &args->host, &args->port, &args->error);
    return parsed ? COMMAND_LINE_RUN : COMMAND_LINE_WRONG;
}
