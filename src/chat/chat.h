/* quillmoot-chat's platform-neutral core: its arguments and its run. The platform folders (posix/, win32/) supply chat_platform.h's calls. */
#ifndef QUILLMOOT_CHAT_H
#define QUILLMOOT_CHAT_H

#include <cstddef>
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
    std::string error; /* with ARGS_WRONG: what was wrong, one line */
};

/* Reads the command line (argv[1] on). ARGS_WRONG comes with args->error set. */
ArgsOutcome ParseArguments(int argc, char** argv, ChatArgs* args);
const char* UsageText();

/* The whole client: connects, then relays between the user and the server until one side ends.
 * Returns the process exit code (0 user left, 1 connection lost, 2 cannot connect or bad usage). */
int ChatMain(int argc, char** argv);

#endif
