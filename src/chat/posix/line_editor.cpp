/* The line editor: GNU readline in callback mode, fed from a buffer of keys that the wait point
 * fills, drawing into the output queue. */
#include "line_editor.h"
#include "../pasted_lines.h"
#include "name_completion.h"
#include "output_queues.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <termios.h>
#include <unistd.h>

constexpr size_t KEYS_READ = 65536; /* the most read from the terminal at once */
constexpr int KEYS_SLICE = 4096;    /* the most keys readline takes, one by one, in a call */
constexpr int HISTORY_KEPT = 1000;  /* typed lines kept for recall: a long paste adds many */

static const char PASTE_BEGIN[] = "\033[200~";
static const char PASTE_ON[] = "\033[?2004h";
static const char PASTE_OFF[] = "\033[?2004l\r";

static bool editing = false;
static std::string prompt;
static std::string finishedLines; /* lines finished since the last EditKeys, each with its line end */
static struct termios savedModes; /* the terminal's modes before the editor's */
static bool modesSet = false;
static FILE* savedErrors = nullptr; /* stderr before it joined the queue */

/* The keys read from the terminal, from keysHead on, and how many readline may still take. */
static std::string keys;
static size_t keysHead = 0;
static bool keysEnded = false; /* the terminal has ended: nothing more comes after keys */
static bool needMore = false;  /* what is left of keys can only be taken with what follows it */
static int keysLeft = 0;

/* A bracketed paste under way, and the part of the line that followed the cursor when it began. */
static bool pasting = false;
static Paste paste;
static std::string afterPaste;

static bool BracketedPaste()
{
    const char* value = rl_variable_value("enable-bracketed-paste");
    return value != nullptr && std::strcmp(value, "on") == 0;
}

/* Sets the terminal's modes for editing, as readline's own preparation does, but at once:
 * readline's waits for the terminal to take its output (TCSADRAIN), which a stopped terminal
 * never does. */
static void SetModes(int)
{
    if (modesSet || tcgetattr(STDIN_FILENO, &savedModes) != 0)
        return;
    struct termios modes = savedModes;
    modes.c_lflag &= ~(ICANON | ECHO);
    modes.c_lflag |= ISIG;
    modes.c_iflag &= ~(ICRNL | INLCR);
    if ((modes.c_cflag & CSIZE) == CS8)
        modes.c_iflag &= ~(ISTRIP | INPCK);
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    modes.c_cc[VLNEXT] = _POSIX_VDISABLE;
    tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    rl_tty_set_echoing((savedModes.c_lflag & ECHO) != 0);
    if (BracketedPaste())
        std::fputs(PASTE_ON, rl_outstream);
    modesSet = true;
}

/* Gives the terminal its modes back, at once. */
static void RestoreModes()
{
    if (!modesSet)
        return;
    if (BracketedPaste())
        std::fputs(PASTE_OFF, rl_outstream);
    tcsetattr(STDIN_FILENO, TCSANOW, &savedModes);
    modesSet = false;
}

/* Whether the terminal has more to read at once. */
static bool TerminalHasMore()
{
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    return poll(&input, 1, 0) > 0;
}

/* Reads what the terminal has, behind the keys not yet taken: at most KEYS_READ bytes, over as
 * many reads as it takes (a terminal gives a few kB a read), none of them waiting but the first,
 * which the wait point has seen ready. */
static void ReadKeys()
{
    keys.erase(0, keysHead);
    keysHead = 0;
    needMore = false;
    static char buffer[KEYS_READ];
    for (size_t room = KEYS_READ; room > 0 && !keysEnded;) {
        ssize_t n = read(STDIN_FILENO, buffer, room);
        if (n > 0)
            keys.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            keysEnded = true;
        room -= n > 0 ? static_cast<size_t>(n) : 0;
        if (n <= 0 || !TerminalHasMore())
            break;
    }
}

/* readline's source of keys: the next key read. Readline in callback mode asks only when told
 * that one is there, so the read here, which would wait, is never reached in practice. */
static int TakeKey(FILE*)
{
    if (keysHead == keys.size() && !keysEnded)
        ReadKeys();
    if (keysHead == keys.size())
        return EOF;
    --keysLeft;
    return static_cast<unsigned char>(keys[keysHead++]);
}

/* readline's look for more keys (to take typed-ahead ones together): only those read, within the slice. */
static int KeysAvailable()
{
    return keysHead < keys.size() && keysLeft > 0;
}

bool KeysWaiting()
{
    return editing && (keysEnded || (keysHead < keys.size() && !needMore));
}

/* Takes a finished line: it goes out, and into the history. */
static void FinishLine(const std::string& line)
{
    if (!line.empty())
        add_history(line.c_str());
    finishedLines += line;
    finishedLines += '\n';
}

/* readline lets the terminal go; stderr is its own again. */
static void EndEditing()
{
    rl_callback_handler_remove();
    editing = false;
    if (savedErrors != nullptr)
        stderr = savedErrors;
    savedErrors = nullptr;
}

/* readline's handler of each finished line; nullptr at the end of the input (Ctrl+D). */
static void OnLine(char* line)
{
    if (line == nullptr) {
        EndEditing();
        QueueBytes(STANDARD_OUTPUT, "\n"); /* the prompt stays, as the shell's does at Ctrl+D */
        return;
    }
    FinishLine(line);
    std::free(line);
}

void ShowAbovePrompt(const std::string& bytes)
{
    rl_clear_visible_line();
    QueueBytes(STANDARD_OUTPUT, bytes);
    rl_forced_update_display();
}

/* readline's command for ESC [ 2 0 0 ~: the paste that follows is taken as a block, starting
 * from the line as it is up to the cursor. */
static int BeginPaste(int, int)
{
    std::string line = rl_line_buffer;
    paste = Paste{};
    paste.line = line.substr(0, static_cast<size_t>(rl_point));
    afterPaste = line.substr(static_cast<size_t>(rl_point));
    rl_replace_line("", 0);
    pasting = true;
    return 0;
}

/* A pasted line as the editor would have drawn it: control characters in caret notation. */
static std::string AsTyped(const std::string& line)
{
    std::string shown;
    for (unsigned char c : line) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            shown += '^';
            shown += static_cast<char>(c ^ 0x40);
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

/* Finishes the lines of a paste and shows them above the prompt, each as a line typed. */
static void FinishPastedLines(const std::string& lines)
{
    std::string shown;
    for (size_t from = 0; from < lines.size();) {
        size_t end = lines.find('\n', from);
        std::string line = lines.substr(from, end - from);
        FinishLine(line);
        shown += prompt + AsTyped(line) + "\n";
        from = end + 1;
    }
    ShowAbovePrompt(shown);
}

/* The paste has ended: what followed its last line end is the line being typed, before the rest
 * of the line it was pasted into. */
static void EndPaste()
{
    pasting = false;
    rl_insert_text((paste.line + afterPaste).c_str());
    rl_point = std::min(rl_end, static_cast<int>(paste.line.size()));
    paste = Paste{};
    afterPaste.clear();
    rl_redisplay();
}

/* Takes the paste from the keys read, as far as they go. */
static void TakePasteBlock()
{
    std::string lines;
    keysHead += TakePasted(&paste, keys.data() + keysHead, keys.size() - keysHead, &lines);
    needMore = !paste.ended && keysHead < keys.size();
    if (!lines.empty())
        FinishPastedLines(lines);
    if (paste.ended)
        EndPaste();
}

bool EditKeys(std::string* lines)
{
    if (keysHead == keys.size() || needMore)
        ReadKeys();
    keysLeft = KEYS_SLICE;
    if (pasting)
        TakePasteBlock();
    while (editing && !pasting && keysLeft > 0 && keysHead < keys.size())
        rl_callback_read_char();
    if (pasting) /* one that began among these keys */
        TakePasteBlock();
    if (editing && keysEnded && (keysHead == keys.size() || needMore))
        EndEditing();
    *lines += finishedLines;
    finishedLines.clear();
    return editing;
}

bool StartEditing(const std::string& promptText)
{
    FILE* drawn = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) ? QueueStream(STANDARD_OUTPUT) : nullptr;
    if (drawn == nullptr)
        return false;
    prompt = promptText;
    /* Our own handlers see the signals; readline only edits. */
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    rl_outstream = drawn;
    rl_getc_function = TakeKey;
    rl_input_available_hook = KeysAvailable;
    rl_prep_term_function = SetModes;
    rl_deprep_term_function = RestoreModes;
    /* readline rings its bell on stderr: through the queue as well. */
    savedErrors = stderr;
    if (QueueStream(STANDARD_ERROR) != nullptr)
        stderr = QueueStream(STANDARD_ERROR);
    rl_initialize();
    stifle_history(HISTORY_KEPT);
    StartNameCompletion();
    rl_bind_keyseq(PASTE_BEGIN, BeginPaste);
    if (BracketedPaste())
        SetTerminalRestore(PASTE_OFF);
    rl_callback_handler_install(prompt.c_str(), OnLine);
    editing = true;
    return true;
}

bool Editing()
{
    return editing;
}

void EditorResized()
{
    if (editing)
        rl_resize_terminal();
}

void StopEditing()
{
    if (!editing)
        return;
    std::string halfTyped =
        pasting ? paste.line + afterPaste : std::string(rl_line_buffer, static_cast<size_t>(rl_end));
    rl_clear_visible_line();
    EndEditing();
    if (!halfTyped.empty())
        QueueBytes(STANDARD_OUTPUT, prompt + AsTyped(halfTyped) + "\n");
}
