// quillmoot-chat's command line: [--name NAME] HOST[:PORT], --help, --version.
#include "chat.h"

#include "host_port.h"

const char* UsageText() {
  return "Usage: quillmoot-chat [--name NAME] HOST[:PORT]\n"
         "Chat through the Quillmoot relay on HOST (a name or an IPv4 address), port 7777.\n"
         "Each line you type is sent as one text; texts from the others appear above it.\n"
         "Off a terminal, sends standard input line by line and writes what arrives to\n"
         "standard output, one text per line.\n"
         "\n"
         "  -n, --name NAME   sign each line you send \"NAME: \"\n"
         "  -h, --help, /?    show this help and exit\n"
         "  -V, --version     show the version and exit\n"
         "\n"
         "Leave with Ctrl+D (on Windows Ctrl+Z, then Enter) or Ctrl+C.\n"
         "Exit status: 0 you left, 1 the connection was lost, 2 cannot connect or bad usage.\n";
}

ArgsOutcome ParseArguments(int argc, char** argv, ChatArgs* args) {
  std::string address;
  bool haveName = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "/?") return ARGS_HELP;
    if (arg == "-V" || arg == "--version") return ARGS_VERSION;
    if (arg == "-n" || arg == "--name" || arg.rfind("--name=", 0) == 0) {
      if (haveName) {
        args->error = "--name given twice";
        return ARGS_WRONG;
      }
      if (arg.rfind("--name=", 0) == 0) {
        args->name = arg.substr(7);
      } else if (i + 1 < argc) {
        args->name = argv[++i];
      } else {
        args->error = arg + " needs a NAME";
        return ARGS_WRONG;
      }
      if (args->name.empty() || args->name.find_first_of("\r\n") != std::string::npos) {
        args->error = "NAME must be one line and not empty";
        return ARGS_WRONG;
      }
      haveName = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      args->error = "unknown option '" + arg + "'";
      return ARGS_WRONG;
    } else if (!address.empty()) {
      args->error = "one HOST only, but also got '" + arg + "'";
      return ARGS_WRONG;
    } else {
      address = arg;
    }
  }
  if (address.empty()) {
    args->error = "no HOST given";
    return ARGS_WRONG;
  }
  args->error = SplitHostPort(address, &args->host, &args->port);
  return args->error.empty() ? ARGS_CONNECT : ARGS_WRONG;
}
