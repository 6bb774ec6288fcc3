/* The programs' one way of reading a command line, on getopt_long: each program gives a table of its
 * options and what takes each value; the forms, the refusals, help, version and exit status are shared. */
#ifndef QUILLMOOT_COMMAND_LINE_H
#define QUILLMOOT_COMMAND_LINE_H

#include <cstddef>
#include <string>
#include <vector>

/* Every program's exit status for a command line it cannot take. */
constexpr int BAD_USAGE_STATUS = 2;

enum CommandLineOutcome {
    COMMAND_LINE_RUN,     /* every option taken: the program runs */
    COMMAND_LINE_HELP,    /* -h, --help or /? */
    COMMAND_LINE_VERSION, /* -V or --version */
    COMMAND_LINE_WRONG    /* the error says what, in one line */
};

enum OptionCount {
    OPTION_ONCE,      /* a second one is refused as given twice */
    OPTION_REPEATABLE /* each one is taken in turn */
};

/*
 * An option as a command line gives it: "--name VALUE", "--name=VALUE", any unambiguous beginning of
 * the name ("--na VALUE"), and with a letter "-n VALUE" and "-nVALUE". A value is never empty and
 * never holds a line end. A flag (no valueName) may come again.
 */
struct OptionForm {
    const char* name;      /* the long name, without its dashes */
    char letter;           /* the short name, or 0 for none */
    const char* valueName; /* what messages call the value ("HOST[:PORT]"); null for a flag */
    OptionCount count = OPTION_ONCE;
};

/* An option given: its row in the table and its value ("" for a flag). */
struct GivenOption {
    size_t row;
    std::string value;
};

/* What a command line holds: its options in the order given, then the other arguments. */
struct CommandLine {
    std::vector<GivenOption> options;
    std::vector<std::string> operands;
    std::string error; /* with COMMAND_LINE_WRONG: what is wrong, one line */
};

/*
 * Reads argv[1] on against the forms, with -h/--help and -V/--version beside them, and an operand
 * "/?" taken as help. Help and version end the reading where they come. COMMAND_LINE_WRONG, with
 * line->error set, for an unknown or ambiguous option, a missing, empty or unwanted value, a
 * single option given twice, or more than maxOperands operands. Safe to call again.
 */
CommandLineOutcome ReadCommandLine(int argc, char** argv, const OptionForm* forms, size_t count,
                                   size_t maxOperands, CommandLine* line);

/* A row of a program's option table: the form, and what takes its value into the program's arguments,
 * returning false with args->error set when the value is not acceptable. */
template <typename Args>
struct OptionRow {
    OptionForm form;
    bool (*take)(const std::string& value, Args* args);
};

/* A row's take for a flag: sets the field. */
template <typename Args, bool Args::*field>
bool SetFlag(const std::string&, Args* args)
{
    args->*field = true;
    return true;
}

/* A row's take for a value kept as it is given: stores it in the field. */
template <typename Args, std::string Args::*field>
bool SetText(const std::string& value, Args* args)
{
    args->*field = value;
    return true;
}

/*
 * Reads the command line with a program's table, then has each option given taken, in order. The
 * operands go to *operands. COMMAND_LINE_WRONG comes with args->error set.
 */
template <typename Args, size_t N>
CommandLineOutcome ReadOptions(int argc, char** argv, const OptionRow<Args> (&rows)[N], size_t maxOperands,
                               Args* args, std::vector<std::string>* operands = nullptr)
{
    OptionForm forms[N];
    for (size_t i = 0; i < N; ++i)
        forms[i] = rows[i].form;
    CommandLine line;
    CommandLineOutcome outcome = ReadCommandLine(argc, argv, forms, N, maxOperands, &line);
    args->error = line.error;
    for (size_t i = 0; outcome == COMMAND_LINE_RUN && i < line.options.size(); ++i) {
        if (!rows[line.options[i].row].take(line.options[i].value, args))
            outcome = COMMAND_LINE_WRONG;
    }
    if (operands != nullptr)
        *operands = line.operands;
    return outcome;
}

/*
 * Answers what needs no run: the usage on standard output, or the version line "PROGRAM VERSION" with
 * the note below it (none when null), or the error on standard error as "PROGRAM: ERROR (see PROGRAM
 * --help)". Returns the exit status (0, or BAD_USAGE_STATUS for the error), or -1 when the program runs.
 */
int AnswerCommandLine(CommandLineOutcome outcome, const char* program, const char* usage, const char* version,
                      const char* versionNote, const std::string& error);

#endif
