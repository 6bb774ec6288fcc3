/* quillmoot-chat's console on POSIX. On a terminal, GNU readline edits the line being typed
 * (its callback interface lets us wait on the socket too) and texts are shown above it; off a
 * terminal, standard input is read line by line and texts are written to standard output. */
#include "../chat_platform.h"
#include "process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

static bool editing = false; /* readline owns the terminal */
static bool inputEnded = false;
static std::string finishedLines;                          /* typed lines, each with its line end */
static iconv_t toTerminal = reinterpret_cast<iconv_t>(-1); /* when the locale is not UTF-8 */

static void OnLine(char* line)
{
    if (line == nullptr) {
        inputEnded = true;
        rl_callback_handler_remove();
        editing = false;
        return;
    }
    if (*line != '\0')
        add_history(line);
    finishedLines += line;
    finishedLines += '\n';
    std::free(line);
}

void PlatformOpenInput(const std::string& prompt)
{
    const char* codeset = nl_langinfo(CODESET);
    if (std::strcmp(codeset, "UTF-8") != 0)
        toTerminal = iconv_open((std::string(codeset) + "//TRANSLIT").c_str(), "UTF-8");
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return;
    /* Our own handlers see the signals; readline only edits. */
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    rl_callback_handler_install(prompt.c_str(), OnLine);
    editing = true;
}

void ConsoleResized()
{
    if (editing)
        rl_resize_terminal();
}

static bool InputWaiting()
{
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    return poll(&input, 1, 0) > 0;
}

InputOutcome PlatformReadInput(std::string* bytes)
{
    if (editing) {
        /* A paste is taken whole, so that its lines travel together. */
        do
            rl_callback_read_char();
        while (editing && InputWaiting());
    } else if (!inputEnded) {
        static char buffer[65536];
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            bytes->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            inputEnded = true;
        }
    }
    *bytes += finishedLines;
    finishedLines.clear();
    return inputEnded ? INPUT_ENDED : INPUT_OPEN;
}

/* The UTF-8 display lines in the terminal's encoding; what it cannot show becomes '?'. */
static std::string InTerminalEncoding(const std::string& utf8)
{
    if (toTerminal == reinterpret_cast<iconv_t>(-1))
        return utf8;
    std::string out(utf8.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    size_t done = 0;
    while (inLeft > 0) {
        char* outPtr = &out[done];
        size_t outLeft = out.size() - done;
        size_t result = iconv(toTerminal, &in, &inLeft, &outPtr, &outLeft);
        done = out.size() - outLeft;
        if (result != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
        } else {
            /* A character with no form here: one '?' for the whole UTF-8 sequence. */
            out[done++] = '?';
            do
                ++in, --inLeft;
            while (inLeft > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80);
            if (done == out.size())
                out.resize(out.size() * 2);
        }
    }
    out.resize(done);
    return out;
}

/* Writes above the line being typed, which readline then draws again as it was. */
static void WriteAbovePrompt(std::FILE* stream, const std::string& text)
{
    if (editing)
        rl_clear_visible_line();
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    if (editing)
        rl_forced_update_display();
}

void PlatformShow(const std::string& lines)
{
    WriteAbovePrompt(stdout, InTerminalEncoding(lines));
}

void PlatformReport(const std::string& line)
{
    WriteAbovePrompt(stderr, InTerminalEncoding(line + "\n"));
}

void PlatformStop()
{
    if (!editing)
        return;
    rl_clear_visible_line();
    rl_callback_handler_remove();
    editing = false;
}
