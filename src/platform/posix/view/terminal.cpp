/*
 * The terminal: its input made quiet while the dialog shows, each frame written in one go on
 * the alternate screen, and everything put back at the end. Frames are built in a block whose
 * size is known before the first byte, so a frame that cannot be had is skipped, not half drawn.
 * A terminal that cannot draw (no TERM, or TERM=dumb) is not taken; one whose locale is not UTF-8
 * is drawn in ASCII lines and its own character set.
 */
#include "terminal.h"

#include <atomic>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "cp1252.h"
#include "output.h"
#include "terminal_reopened.h"
#include "terminal_screen.h"

enum {
    RESTORE_MS = 250,
    OUTPUT_WAIT_MS = 100
};

static const char ENTER[] = "\x1b[?1049h\x1b[?25l";          /* alternate screen, no cursor */
static const char RESTORE[] = "\x1b[0m\x1b[?25h\x1b[?1049l"; /* and back */
static const char CLEAR[] = "\x1b[0m\x1b[2J";
enum {
    POSITION_MAX = 16,
    CELL_MAX = 4 + 3,
    ROW_END_MAX = 4
}; /* "\x1b[row;colH"; a look and a glyph; "\x1b[0m" */

/* How a byte of the pane's text (Windows-1252) is drawn outside UTF-8: in the locale's character
 * set when it has the character in one byte, else as '?'. */
static char localGlyphs[256];
static bool utf8Locale;

static struct termios savedInput;
static bool inputSaved;
static std::atomic<bool> entered; /* the alternate screen has been asked for */
static int drawnColumns, drawnRows;
/* The terminal through a descriptor of its own that never blocks, opened with the window and
 * kept for its life, so that giving the terminal back needs neither a name nor a free slot. */
static pthread_mutex_t outputLock = PTHREAD_MUTEX_INITIALIZER;
static int terminalFd = -1; /* under outputLock */
static bool givenBack;      /* under outputLock: the restore is written and nothing may follow it */

/* Whether the terminal can draw the dialog: TERM names one, and not the dumb terminal. terminfo
 * is not asked: libtinfo would be one more library mapped into a server that needs only libc. */
static bool TerminalCanDraw(void)
{
    const char* name = getenv("TERM");
    return name != NULL && *name != '\0' && strcmp(name, "dumb") != 0;
}

/* Puts in codeset the character set of the locale that the environment names (LC_ALL, LC_CTYPE,
 * LANG), read without changing the program's own; leaves it as it is when that locale is unknown. */
static void ReadLocale(char* codeset, size_t size)
{
    locale_t locale = newlocale(LC_CTYPE_MASK, "", (locale_t)0);
    if (locale == (locale_t)0)
        return;
    snprintf(codeset, size, "%s", nl_langinfo_l(CODESET, locale));
    freelocale(locale);
}

/* Sees whether the locale is UTF-8, and if not, how each byte of the pane's text is drawn in it. */
static void TakeLocale(void)
{
    char codeset[64] = "ANSI_X3.4-1968";
    ReadLocale(codeset, sizeof codeset);
    utf8Locale = strcmp(codeset, "UTF-8") == 0;
    iconv_t toLocale = utf8Locale ? (iconv_t)-1 : iconv_open(codeset, "UTF-8");
    for (int c = 0; c < 256; c++) {
        char utf8[4], local[8];
        char *in = utf8, *out = local;
        unsigned code = c < 0x80 ? (unsigned)c : Cp1252ToUnicode((unsigned char)c);
        size_t inLeft = (size_t)(EncodeUtf8(utf8, code != 0 ? code : '?') - utf8), outLeft = sizeof local;
        bool one = toLocale != (iconv_t)-1 && iconv(toLocale, &in, &inLeft, &out, &outLeft) == 0 &&
                   inLeft == 0 && out - local == 1;
        localGlyphs[c] = c < 0x80 ? (char)c : one ? local[0] : '?';
    }
    if (toLocale != (iconv_t)-1)
        iconv_close(toLocale);
}

bool TerminalOpen(void)
{
    if (!isatty(STDOUT_FILENO) || !TerminalCanDraw())
        return false;
    TakeLocale();
    int fd = ReopenTerminal(STDOUT_FILENO);
    if (fd < 0)
        return false; /* a terminal that cannot be given back surely is not taken over */
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &savedInput) == 0) {
        struct termios quiet = savedInput;
        quiet.c_lflag &= ~(ECHO | ICANON); /* keys are read, not shown; Ctrl+C still signals */
        inputSaved = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
    pthread_mutex_lock(&outputLock);
    terminalFd = fd;
    givenBack = false;
    pthread_mutex_unlock(&outputLock);
    entered.store(false, std::memory_order_relaxed);
    drawnColumns = drawnRows = 0;
    return true;
}

/* Writes the whole restoring sequence, waiting at most once, for RESTORE_MS; whether it went in. Under outputLock. */
static bool WriteRestore(void)
{
    size_t done = 0, length = sizeof RESTORE - 1;
    bool waited = false;
    while (done < length) {
        size_t written;
        OutputWrite result = WriteOnce(terminalFd, RESTORE + done, length - done, &written);
        done += written;
        if (result == OUTPUT_WRITTEN)
            continue;
        if (waited || result != OUTPUT_NO_ROOM)
            return false;
        WaitForRoom(terminalFd, RESTORE_MS);
        waited = true; /* one wait only: a terminal that has stopped reading is not waited for again */
    }
    return true;
}

/*
 * Gives the screen back. When the restore cannot get in (a terminal that stopped reading, or
 * output held by Ctrl+S), output is let go again and what is queued, the frame in flight, is
 * discarded, which at exit loses nothing anybody would see; then the whole restore is written
 * afresh. From then on nothing is written: a frame still being drawn writes no more.
 */
static void GiveScreenBack(void)
{
    pthread_mutex_lock(&outputLock);
    givenBack = true;
    if (entered.load(std::memory_order_acquire) && !WriteRestore()) {
        tcflow(terminalFd, TCOOFF); /* TCOON alone restarts only output that TCOOFF stopped, */
        tcflow(terminalFd, TCOON);  /* this pair also what Ctrl+S stopped */
        tcflush(terminalFd, TCOFLUSH);
        WriteRestore();
    }
    close(terminalFd);
    terminalFd = -1;
    pthread_mutex_unlock(&outputLock);
}

void TerminalClose(void)
{
    GiveScreenBack();
    if (inputSaved)
        tcsetattr(STDIN_FILENO, TCSANOW, &savedInput); /* takes effect at once, output waiting or not */
    inputSaved = false;
}

/* A byte of the pane's text, in Windows-1252 (the ANSI code page), as the terminal shows it: in
 * UTF-8, or in a locale of another character set; the code page's unassigned bytes show as '?'. */
static char* PutCp1252(char* out, unsigned char c)
{
    if (!utf8Locale) {
        *out = localGlyphs[c];
        return out + 1;
    }
    unsigned code = Cp1252ToUnicode(c);
    return EncodeUtf8(out, code != 0 || c == 0 ? code : '?');
}

/* A line-drawing cell (UTF-8 box drawing) as the terminal shows it: outside UTF-8 in ASCII. */
static const char* LineGlyph(const char* line)
{
    if (utf8Locale)
        return line;
    return strcmp(line, "─") == 0 ? "-" : strcmp(line, "│") == 0 ? "|" : "+";
}

static char* PutText(char* out, const char* text)
{
    size_t length = strlen(text);
    memcpy(out, text, length);
    return out + length;
}

/* The terminal's size; one that nobody has sized (0 x 0) is taken as DEFAULT_COLUMNS x DEFAULT_ROWS. */
static struct winsize ScreenSize(void)
{
    struct winsize size = {};
    ioctl(STDOUT_FILENO, TIOCGWINSZ, &size);
    if (size.ws_col == 0)
        size.ws_col = DEFAULT_COLUMNS;
    if (size.ws_row == 0)
        size.ws_row = DEFAULT_ROWS;
    return size;
}

/* Writes the whole block, waiting for room if it must; false when the terminal has failed or been given back. */
static bool WriteAll(const char* bytes, size_t length)
{
    while (length > 0) {
        pthread_mutex_lock(&outputLock);
        int fd = terminalFd;
        size_t written = 0;
        OutputWrite result = givenBack ? OUTPUT_FAILED : WriteOnce(fd, bytes, length, &written);
        pthread_mutex_unlock(&outputLock);
        bytes += written;
        length -= written;
        if (result == OUTPUT_WRITTEN)
            continue;
        if (result != OUTPUT_NO_ROOM)
            return false;
        WaitForRoom(fd, OUTPUT_WAIT_MS); /* then looks again whether the terminal was given back */
    }
    return true;
}

/* Builds the frame for the screen at the given place, cut to what the terminal shows; returns its end. */
static char* BuildFrame(char* out, const ScreenCell* screen, int width, int height,
                        const struct winsize& size, bool clear)
{
    int originX = size.ws_col > width ? (size.ws_col - width) / 2 : 0;
    int originY = size.ws_row > height ? (size.ws_row - height) / 2 : 0;
    if (!entered.load(std::memory_order_relaxed))
        out = PutText(out, ENTER);
    if (clear)
        out = PutText(out, CLEAR);
    for (int y = 0; y < height && originY + y < size.ws_row; y++) {
        out += snprintf(out, POSITION_MAX, "\x1b[%d;%dH", originY + y + 1, originX + 1);
        const char* look = "";
        for (int x = 0; x < width && originX + x < size.ws_col; x++) {
            const ScreenCell* cell = &screen[y * width + x];
            const char* wanted = cell->reversed ? "\x1b[7m" : cell->underlined ? "\x1b[4m" : "\x1b[0m";
            if (strcmp(wanted, look) != 0)
                out = PutText(out, look = wanted);
            out = cell->line != NULL ? PutText(out, LineGlyph(cell->line)) : PutCp1252(out, cell->character);
        }
        out = PutText(out, "\x1b[0m");
    }
    return out;
}

void TerminalDraw(const DialogTemplate* dialog, char* const* controlTexts)
{
    int width, height;
    DialogScreenSize(dialog, &width, &height);
    size_t frameMax = sizeof ENTER + sizeof CLEAR +
                      (size_t)height * (POSITION_MAX + (size_t)width * CELL_MAX + ROW_END_MAX);
    ScreenCell* screen = (ScreenCell*)malloc((size_t)width * height * sizeof *screen);
    char* frame = (char*)malloc(frameMax);
    if (screen != NULL && frame != NULL && ComposeDialog(dialog, controlTexts, screen)) {
        struct winsize size = ScreenSize();
        bool resized = size.ws_col != drawnColumns || size.ws_row != drawnRows;
        char* end = BuildFrame(frame, screen, width, height, size, resized);
        entered.store(true, std::memory_order_release);
        drawnColumns = size.ws_col, drawnRows = size.ws_row;
        WriteAll(frame, (size_t)(end - frame));
    }
    free(frame);
    free(screen);
}
