/* The programs' command lines read on getopt_long (glibc's, and MinGW-w64's on Windows), with the
 * refusals getopt_long leaves to its caller: a single option given twice, empty values, operands. */
#include "command_line.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>

/* getopt_long returns a long option as this plus its row, a short one as its letter: an error's
 * optopt then tells the two apart. */
constexpr int LONG_OPTION = 256;

/* The program's forms with help and version after them. */
static std::vector<OptionForm> WithHelpAndVersion(const OptionForm* forms, size_t count)
{
    std::vector<OptionForm> all(forms, forms + count);
    all.push_back({"help", 'h', nullptr});
    all.push_back({"version", 'V', nullptr});
    return all;
}

/* The tables getopt_long reads: the long options, and the letters after a ':' (report a missing value as ':'). */
static std::vector<option> LongOptions(const std::vector<OptionForm>& forms, std::string* letters)
{
    std::vector<option> options;
    *letters = ":";
    for (size_t row = 0; row < forms.size(); ++row) {
        int hasValue = forms[row].valueName != nullptr ? required_argument : no_argument;
        options.push_back({forms[row].name, hasValue, nullptr, LONG_OPTION + static_cast<int>(row)});
        if (forms[row].letter != 0)
            *letters += std::string(1, forms[row].letter) + (hasValue ? ":" : "");
    }
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

/* The row of what getopt_long returned for an option (or put in optopt), and whether it came by
 * its letter; forms.size() for none. */
static size_t RowOf(int result, const std::vector<OptionForm>& forms, bool* byLetter)
{
    *byLetter = result < LONG_OPTION;
    if (!*byLetter)
        return static_cast<size_t>(result - LONG_OPTION);
    for (size_t row = 0; row < forms.size(); ++row) {
        if (forms[row].letter != 0 && forms[row].letter == result)
            return row;
    }
    return forms.size();
}

/* How an option is named in a message: as it was given, by letter or by name. */
static std::string Named(const OptionForm& form, bool byLetter)
{
    return byLetter ? std::string("-") + form.letter : std::string("--") + form.name;
}

/* An unknown long option, or the beginning of several, given as text ("--na" or "--na=VALUE"). */
static std::string LongOptionError(const std::vector<OptionForm>& forms, const std::string& text)
{
    std::string given = text.substr(2, text.find('=') - 2);
    std::string candidates;
    for (const OptionForm& form : forms) {
        if (std::strncmp(form.name, given.c_str(), given.size()) == 0)
            candidates += (candidates.empty() ? "--" : ", --") + std::string(form.name);
    }
    if (candidates.find(',') != std::string::npos)
        return "ambiguous option '" + text + "' (" + candidates + ")";
    return "unknown option '" + text + "'";
}

/*
 * What getopt_long could not take, said in one line. A flag given a value ("--flag=x") is ':' to
 * MinGW-w64's and '?' to glibc's, so the row, not the result, tells it from a missing value.
 */
static std::string OptionError(char** argv, const std::vector<OptionForm>& forms)
{
    bool byLetter = false;
    size_t row = optopt == 0 ? forms.size() : RowOf(optopt, forms, &byLetter);
    if (row == forms.size() && optopt != 0)
        return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
    if (row == forms.size())
        return LongOptionError(forms, argv[optind - 1]);
    if (forms[row].valueName == nullptr)
        return Named(forms[row], false) + " takes no value";
    return Named(forms[row], byLetter) + " needs a " + forms[row].valueName;
}

/* Takes one option of a row into line. Returns false with line->error set when it cannot be taken. */
static bool TakeOption(const OptionForm& form, size_t row, bool byLetter, const char* value,
                       std::vector<bool>* given, CommandLine* line)
{
    if (form.valueName != nullptr && form.count == OPTION_ONCE && (*given)[row]) {
        line->error = std::string("--") + form.name + " given twice";
        return false;
    }
    (*given)[row] = true;
    std::string text = value != nullptr ? value : "";
    if (form.valueName != nullptr && text.empty()) {
        line->error = Named(form, byLetter) + " needs a " + form.valueName;
        return false;
    }
    if (text.find_first_of("\r\n") != std::string::npos) {
        line->error = std::string("the ") + form.valueName + " of --" + form.name + " must be one line";
        return false;
    }
    line->options.push_back({row, text});
    return true;
}

/* Collects the operands after the options; "/?" among them asks for help. */
static CommandLineOutcome TakeOperands(int argc, char** argv, size_t maxOperands, CommandLine* line)
{
    line->operands.assign(argv + optind, argv + argc);
    for (const std::string& operand : line->operands) {
        if (operand == "/?")
            return COMMAND_LINE_HELP;
    }
    if (line->operands.size() > maxOperands) {
        line->error = "unexpected argument '" + line->operands[maxOperands] + "'";
        return COMMAND_LINE_WRONG;
    }
    return COMMAND_LINE_RUN;
}

CommandLineOutcome ReadCommandLine(int argc, char** argv, const OptionForm* forms, size_t count,
                                   size_t maxOperands, CommandLine* line)
{
    std::vector<OptionForm> all = WithHelpAndVersion(forms, count);
    std::string letters;
    std::vector<option> options = LongOptions(all, &letters);
    std::vector<bool> given(all.size(), false);
    opterr = 0; /* the errors are said here, in the program's own words */
    optind = 0; /* 0, not 1: glibc then forgets all of the last reading, MinGW-w64 too */
    int result;
    while ((result = getopt_long(argc, argv, letters.c_str(), options.data(), nullptr)) != -1) {
        bool byLetter = false;
        size_t row = result == ':' || result == '?' ? all.size() : RowOf(result, all, &byLetter);
        if (row == all.size()) {
            line->error = OptionError(argv, all);
            return COMMAND_LINE_WRONG;
        }
        if (row == count)
            return COMMAND_LINE_HELP;
        if (row == count + 1)
            return COMMAND_LINE_VERSION;
        if (!TakeOption(all[row], row, byLetter, optarg, &given, line))
            return COMMAND_LINE_WRONG;
    }
    return TakeOperands(argc, argv, maxOperands, line);
}

int AnswerCommandLine(CommandLineOutcome outcome, const char* program, const char* usage, const char* version,
                      const char* versionNote, const std::string& error)
{
    switch (outcome) {
        case COMMAND_LINE_HELP:
            std::fputs(usage, stdout);
            return 0;
        case COMMAND_LINE_VERSION:
            std::printf("%s %s\n", program, version);
            if (versionNote != nullptr)
                std::printf("%s\n", versionNote);
            return 0;
        case COMMAND_LINE_WRONG:
            std::fprintf(stderr, "%s: %s (see %s --help)\n", program, error.c_str(), program);
            return BAD_USAGE_STATUS;
        case COMMAND_LINE_RUN:
            break;
    }
    return -1;
}
