/* quillmoot-chat's command line: what the user asked for. */
#ifndef QUILLMOOT_CHAT_ARGS_H
#define QUILLMOOT_CHAT_ARGS_H

#include "command_line.h"
#include "wire.h"

#include <string>

struct ChatArgs {
    std::string name; /* empty: lines go unsigned */
    std::string host;
    unsigned short port = RELAY_PORT;
    bool receiveOnly = false; /* never read standard input */
    bool timestamps = false;  /* show each received line with its time of arrival */
    bool reconnect = false;   /* when the server goes away, connect again */
    std::string error;        /* with COMMAND_LINE_WRONG: what was wrong, one line */
};

/* Reads the command line (argv[1] on). COMMAND_LINE_WRONG comes with args->error set. */
CommandLineOutcome ParseArguments(int argc, char** argv, ChatArgs* args);
const char* UsageText();

#endif
