/* quillmoot-chat's output on POSIX. On a terminal, texts are written in its encoding above the
 * line being typed; elsewhere (a file, a pipe) as UTF-8, through a queue, without ever waiting
 * for a reader, so that nothing a reader does can hold up the client. */
#include "../chat_platform.h"
#include "process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <readline/readline.h>
#include <unistd.h>

static iconv_t toTerminal = reinterpret_cast<iconv_t>(-1); /* a terminal whose charset is not UTF-8 */
static bool checked = false;
static bool outputIsTerminal = false;
static int savedOutputFlags = -1; /* standard output's flags before O_NONBLOCK, given back at the end */
static std::string queued;        /* lines for standard output, from queuedHead on */
static size_t queuedHead = 0;

/* Sees once whether standard output is a terminal, and takes its charset, or else makes it
 * non-blocking. */
static void CheckOutput()
{
    if (checked)
        return;
    checked = true;
    outputIsTerminal = isatty(STDOUT_FILENO);
    const char* codeset = nl_langinfo(CODESET);
    if (std::strcmp(codeset, "UTF-8") != 0)
        toTerminal = iconv_open((std::string(codeset) + "//TRANSLIT").c_str(), "UTF-8");
    if (outputIsTerminal)
        return;
    savedOutputFlags = fcntl(STDOUT_FILENO, F_GETFL);
    if (savedOutputFlags >= 0)
        fcntl(STDOUT_FILENO, F_SETFL, savedOutputFlags | O_NONBLOCK);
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

/* Writes all of text to a terminal, which takes it as fast as it can show it. */
static void WriteAll(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

void WriteAbovePrompt(int fd, const std::string& utf8)
{
    if (Editing()) {
        /* readline's clearing goes through stdio: it must reach the terminal before the text. */
        rl_clear_visible_line();
        std::fflush(rl_outstream);
    }
    WriteAll(fd, InTerminalEncoding(utf8));
    if (Editing()) {
        rl_forced_update_display();
        std::fflush(rl_outstream);
    }
}

void PlatformShow(const std::string& lines)
{
    CheckOutput();
    if (outputIsTerminal) {
        WriteAbovePrompt(STDOUT_FILENO, lines);
        return;
    }
    queued += lines;
    std::string error;
    PlatformFlushOutput(&error);
}

long PlatformFlushOutput(std::string* error)
{
    while (queuedHead < queued.size()) {
        ssize_t n = write(STDOUT_FILENO, queued.data() + queuedHead, queued.size() - queuedHead);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            *error = std::strerror(errno);
            return -1;
        }
        queuedHead += static_cast<size_t>(n);
    }
    if (queuedHead == queued.size()) {
        queued.clear();
        queuedHead = 0;
    } else if (queuedHead > queued.size() / 2) {
        queued.erase(0, queuedHead);
        queuedHead = 0;
    }
    return static_cast<long>(queued.size() - queuedHead);
}

int OutputWaiting()
{
    return queuedHead < queued.size() ? STDOUT_FILENO : -1;
}

void PlatformReport(const std::string& line)
{
    CheckOutput();
    std::string text = line + "\n";
    if (isatty(STDERR_FILENO))
        WriteAbovePrompt(STDERR_FILENO, text);
    else
        WriteAll(STDERR_FILENO, text);
}

const char* PlatformLicence()
{
    return "This binary links GNU readline and is distributed under the GNU GPL, version 3 or later.";
}

void RestoreOutput()
{
    if (savedOutputFlags >= 0)
        fcntl(STDOUT_FILENO, F_SETFL, savedOutputFlags);
}
