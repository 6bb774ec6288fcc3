/* quillmoot-chat's input on POSIX. On a terminal, GNU readline edits the line being typed (its
 * callback interface lets us wait on the socket too); every line of a paste is taken, and shown,
 * as a line typed. Off a terminal, standard input is read as it comes. */
#include "../chat_platform.h"
#include "process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

static bool editing = false; /* readline owns the terminal */
static bool inputEnded = false;
static std::string prompt;
static std::string finishedLines; /* typed lines, each with its line end */

bool Editing()
{
    return editing;
}

/* Takes a finished line: it goes out, and into the history. */
static void FinishLine(const std::string& line)
{
    if (!line.empty())
        add_history(line.c_str());
    finishedLines += line;
    finishedLines += '\n';
}

static void OnLine(char* line)
{
    if (line == nullptr) {
        inputEnded = true;
        rl_callback_handler_remove();
        editing = false;
        return;
    }
    FinishLine(line);
    std::free(line);
}

/* The text of a bracketed paste, read up to the terminal's closing ESC [ 2 0 1 ~ (or the end of
 * the input). */
static std::string ReadPaste()
{
    static const std::string closing = "\033[201~";
    std::string text;
    while (text.size() < closing.size() ||
           text.compare(text.size() - closing.size(), closing.size(), closing) != 0) {
        int key = rl_read_key();
        if (key <= 0)
            return text;
        text.push_back(static_cast<char>(key));
    }
    text.resize(text.size() - closing.size());
    return text;
}

/* readline's command for a bracketed paste: every line that the paste ends is finished and shown
 * above the prompt as it was sent, behind the prompt; what follows the last line end stays in
 * the line being typed. */
static int PasteLines(int, int)
{
    std::string pasted = ReadPaste();
    size_t from = 0;
    for (size_t i = 0; i < pasted.size(); ++i) {
        if (pasted[i] != '\r' && pasted[i] != '\n')
            continue;
        rl_insert_text(pasted.substr(from, i - from).c_str());
        std::string line = rl_line_buffer;
        FinishLine(line);
        rl_replace_line("", 0);
        WriteAbovePrompt(STDOUT_FILENO, prompt + line + "\n");
        if (pasted[i] == '\r' && i + 1 < pasted.size() && pasted[i + 1] == '\n')
            ++i;
        from = i + 1;
    }
    rl_insert_text(pasted.substr(from).c_str());
    return 0;
}

void PlatformOpenInput(const std::string& promptText, bool readInput)
{
    if (!readInput) {
        inputEnded = true;
        return;
    }
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return;
    prompt = promptText;
    /* Our own handlers see the signals; readline only edits. */
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    rl_initialize();
    rl_bind_keyseq("\033[200~", PasteLines);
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
        /* What the terminal has given at once (keys typed ahead) is taken together. */
        do
            rl_callback_read_char();
        while (editing && InputWaiting());
    } else if (!inputEnded) {
        static char buffer[65536];
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            bytes->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            inputEnded = true;
        }
    }
    *bytes += finishedLines;
    finishedLines.clear();
    return inputEnded ? INPUT_ENDED : INPUT_OPEN;
}

void PlatformStop()
{
    if (editing) {
        rl_clear_visible_line();
        std::fflush(rl_outstream);
        rl_callback_handler_remove();
        editing = false;
    }
    RestoreOutput();
}
