/* quillmoot-chat's command line: [OPTION]... HOST[:PORT], read with getopt_long. */
#include "args.h"

#include "host_address.h"

#include <cstring>
#include <getopt.h>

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

/* Takes --name's value; false with args->error set when it is given twice or is no name. */
static bool TakeName(const char* value, ChatArgs* args)
{
    if (!args->name.empty()) {
        args->error = "--name given twice";
        return false;
    }
    args->name = value;
    if (args->name.empty() || args->name.find_first_of("\r\n") != std::string::npos) {
        args->error = "NAME must be one line and not empty";
        return false;
    }
    return true;
}

/* What getopt_long could not take, said in one line: an option that lacks its value (the last
 * argument), or an unknown one (a short one in optopt, a long one as the last argument taken). */
static std::string OptionError(int result, char** argv)
{
    if (result == ':')
        return std::string(argv[optind - 1]) + " needs a NAME";
    if (optopt != 0)
        return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
    return std::string("unknown option '") + argv[optind - 1] + "'";
}

enum {
    OPTION_RECONNECT = 256
};

ArgsOutcome ParseArguments(int argc, char** argv, ChatArgs* args)
{
    static const option options[] = {{"name", required_argument, nullptr, 'n'},
                                     {"receive-only", no_argument, nullptr, 'r'},
                                     {"timestamps", no_argument, nullptr, 't'},
                                     {"reconnect", no_argument, nullptr, OPTION_RECONNECT},
                                     {"help", no_argument, nullptr, 'h'},
                                     {"version", no_argument, nullptr, 'V'},
                                     {nullptr, 0, nullptr, 0}};
    opterr = 0;
    optind = 1;
    int result;
    while ((result = getopt_long(argc, argv, ":n:rthV", options, nullptr)) != -1) {
        switch (result) {
            case 'n':
                if (!TakeName(optarg, args))
                    return ARGS_WRONG;
                break;
            case 'r':
                args->receiveOnly = true;
                break;
            case 't':
                args->timestamps = true;
                break;
            case OPTION_RECONNECT:
                args->reconnect = true;
                break;
            case 'h':
                return ARGS_HELP;
            case 'V':
                return ARGS_VERSION;
            default:
                args->error = OptionError(result, argv);
                return ARGS_WRONG;
        }
    }
    for (int i = optind; i < argc; ++i) {
        if (std::strcmp(argv[i], "/?") == 0)
            return ARGS_HELP;
    }
    if (optind == argc) {
        args->error = "no HOST given";
        return ARGS_WRONG;
    }
    if (optind + 1 < argc) {
        args->error = std::string("one HOST only, but also got '") + argv[optind + 1] + "'";
        return ARGS_WRONG;
    }
    bool parsed = ParseHostAddress(argv[optind], DEFAULT_PORT, &args->host, &args->port, &args->error);
    return parsed ? ARGS_CONNECT : ARGS_WRONG;
}
