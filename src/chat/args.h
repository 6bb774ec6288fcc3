/* quillmoot-chat's command line: what the user asked for, read with getopt_long. */
#ifndef QUILLMOOT_CHAT_ARGS_H
#define QUILLMOOT_CHAT_ARGS_H

#include <string>

constexpr unsigned short DEFAULT_PORT = 7777;

enum ArgsOutcome {
    ARGS_CONNECT,
    ARGS_HELP,
    ARGS_VERSION,
    ARGS_WRONG
};

struct ChatArgs {
    std::string name; /* empty: lines go unsigned */
    std::string host;
    unsigned short port = DEFAULT_PORT;
    bool receiveOnly = false; /* never read standard input */
    bool timestamps = false;  /* show each received line with its time of arrival */
    bool reconnect = false;   /* when the server goes away, connect again */
    std::string error;        /* with ARGS_WRONG: what was wrong, one line */
};

/* Reads the command line (argv[1] on). ARGS_WRONG comes with args->error set. */
ArgsOutcome ParseArguments(int argc, char** argv, ChatArgs* args);
const char* UsageText();

#endif
