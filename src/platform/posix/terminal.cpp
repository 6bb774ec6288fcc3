/* Draws the dialog in a terminal: a horizontal dialog unit is a quarter of a cell, a vertical one an eighth. */
#include "terminal.h"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

/* Reads text into the glyphs a static control shows: ampersands resolved, line breaks as '\n'. */
static size_t ResolveGlyphs(const char* text, Cell* glyphs)
{
    size_t count = 0;
    for (const unsigned char* at = (const unsigned char*)text; *at != '\0'; at++) {
        bool underlined = false;
        if (*at == '&') {
            // A lone ampersand at the end shows nothing, and stopping here keeps the step below
            // from passing the terminating zero.
            if (at[1] == '\0')
                break;
            at++;
            // "&File" gives an underlined F, while "&&" gives one plain ampersand.
            underlined = *at != '&';
        }
        unsigned char c = *at;
        // A "\r\n" pair makes one break, through its '\n'; a '\r' alone becomes a break below.
        if (c == '\r' && at[1] == '\n')
            continue;
        if (c == '\r')
            c = '\n';
        else if (c == '\t')
            c = ' ';
        else if ((c < 0x20 && c != '\n') || c == 0x7f)
            c = '?';
        glyphs[count++] = Cell{c, underlined && c != '\n'};
    }
    return count;
}

// Wraps greedily at blanks: with width 5, "ab cde" needs 2 + 1 + 3 = 6 columns, so "cde" starts
// the next row. The cells, width * height of them, are blanked first, so that every early return
// leaves an empty pane.
void LayoutStaticText(const char* text, int width, int height, Cell* cells)
{
    for (int i = 0; i < width * height; i++)
        cells[i] = Cell{' ', false};
    if (width <= 0)
        return;
    // Each byte of text yields at most one glyph, so its length is room enough.
    Cell* glyphs = (Cell*)malloc((strlen(text) + 1) * sizeof *glyphs);
    if (glyphs == NULL)
        return;
    size_t count = ResolveGlyphs(text, glyphs);
    int row = 0, column = 0;
    for (size_t at = 0; at < count && row < height;) {
        if (glyphs[at].character == '\n') {
            row++, column = 0, at++;
            continue;
        }
        // One pass takes a run of blanks and the word after it; either may be empty.
        size_t blanks = at;
        while (blanks < count && glyphs[blanks].character == ' ')
            blanks++;
        size_t end = blanks;
        while (end < count && glyphs[end].character != ' ' && glyphs[end].character != '\n')
            end++;
        int spaces = (int)(blanks - at), word = (int)(end - blanks);
        // A wrap needs column > 0, so the next pass, at column 0, places the word even when it is
        // wider than a row.
        if (column > 0 && column + spaces + word > width && word > 0) {
            row++, column = 0, at = blanks; /* the blanks at a wrap are not shown */
            continue;
        }
        for (size_t i = at; i < end && row < height; i++) {
            // Moving on only when another glyph comes keeps a row that is exactly full from adding
            // an empty one before a '\n'. A word of 10 at width 4 is split here into 4, 4 and 2.
            if (column == width)
                row++, column = 0;
            if (row < height)
                cells[row * width + column++] = glyphs[i];
        }
        at = end;
    }
    free(glyphs);
}

/* Windows-1252, the ANSI code page of the pane's text, as UTF-8 for the terminal. */
static void AppendCharacter(std::string* out, unsigned char c)
{
    static const unsigned short high[32] = {
        0x20ac, '?', 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160, 0x2039, 0x0152, '?', 0x017d, '?',
        '?', 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, '?', 0x017e, 0x0178};
    unsigned code = c >= 0x80 && c < 0xa0 ? high[c - 0x80] : c;
    // Only codes from the table reach three bytes: 0x20ac becomes e2 82 ac, while 0xe9, which is
    // its own code, takes two, c3 a9.
    if (code < 0x80) {
        *out += (char)code;
    } else if (code < 0x800) {
        *out += (char)(0xc0 | code >> 6);
        *out += (char)(0x80 | (code & 0x3f));
    } else {
        *out += (char)(0xe0 | code >> 12);
        *out += (char)(0x80 | ((code >> 6) & 0x3f));
        *out += (char)(0x80 | (code & 0x3f));
    }
}

// Rounds to the nearest cell, halves upwards: at 4 units per cell, 5 units give 1 and 6 give 2.
static int Cells(int units, int perCell)
{
    return (units + perCell / 2) / perCell;
}

// Holds the input's settings to restore, valid only while inputSaved is set.
static struct termios savedInput;
static bool inputSaved;
// The terminal's size at the last draw, by which TerminalDraw notices a resize.
static int drawnColumns, drawnRows;

// Goes on after a partial write or a signal; on any other failure the rest of the bytes is
// dropped.
void WriteOutput(const char* bytes, size_t length)
{
    while (length > 0) {
        ssize_t written = write(STDOUT_FILENO, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes += written;
        length -= (size_t)written;
    }
}

bool TerminalOpen(void)
{
    if (!isatty(STDOUT_FILENO))
        return false;
    // Input that is not a terminal is left alone, and the dialog is still drawn.
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &savedInput) == 0) {
        struct termios quiet = savedInput;
        quiet.c_lflag &= ~(ECHO | ICANON); /* keys are read, not shown; Ctrl+C still signals */
        inputSaved = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
    // Switches to the alternate screen and hides the cursor; the length counts the bytes of both
    // sequences, 8 + 6.
    WriteOutput("\x1b[?1049h\x1b[?25l", 14);
    // A size of zero makes the first draw on a real terminal count as a resize and clear the
    // screen.
    drawnColumns = drawnRows = 0;
    return true;
}

void TerminalClose(void)
{
    WriteOutput("\x1b[0m\x1b[?25h\x1b[?1049l", 18);
    if (inputSaved)
        tcsetattr(STDIN_FILENO, TCSANOW, &savedInput);
    inputSaved = false;
}

/* One cell of the screen: a line-drawing character, or a character of text with its look. */
struct ScreenCell {
    // When set, this is drawn in place of character.
    const char* line;
    unsigned char character;
    bool reversed;
    bool underlined;
};

static void DrawBox(ScreenCell* screen, int width, int left, int top, int right, int bottom)
{
    for (int x = left; x <= right; x++)
        screen[top * width + x].line = screen[bottom * width + x].line = "─";
    for (int y = top; y <= bottom; y++)
        screen[y * width + left].line = screen[y * width + right].line = "│";
    // The corners replace the ends of the edges, so they come last.
    screen[top * width + left].line = "┌";
    screen[top * width + right].line = "┐";
    screen[bottom * width + left].line = "└";
    screen[bottom * width + right].line = "┘";
}

/* Draws a static control: its border when it has WS_BORDER, and its text inside. */
static void DrawStatic(ScreenCell* screen, int width, int clientLeft, int clientTop, const ControlTemplate* control,
                       const char* text)
{
    int left = clientLeft + Cells(control->rect.x, 4), top = clientTop + Cells(control->rect.y, 8);
    // The far edge is rounded as a position, not as a width, so that neighbours meet: x 2 with cx
    // 8 covers columns 1 and 2, and a control at x 10 starts at column 3.
    int right = clientLeft + Cells(control->rect.x + control->rect.cx, 4) - 1;
    int bottom = clientTop + Cells(control->rect.y + control->rect.cy, 8) - 1;
    if (control->style & 0x00800000) { /* WS_BORDER */
        DrawBox(screen, width, left, top, right, bottom);
        left++, top++, right--, bottom--;
    }
    // A small control may have no cell left inside its border.
    int columns = right - left + 1, rows = bottom - top + 1;
    if (columns <= 0 || rows <= 0)
        return;
    Cell* cells = (Cell*)malloc(sizeof(Cell) * columns * rows);
    if (cells == NULL)
        return;
    LayoutStaticText(text != NULL ? text : "", columns, rows, cells);
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < columns; x++) {
            ScreenCell* cell = &screen[(top + y) * width + left + x];
            cell->character = cells[y * columns + x].character;
            cell->underlined = cells[y * columns + x].underlined;
        }
    free(cells);
}

/* Writes the screen at the given place, cut to what the terminal can show, in one write. */
static void Emit(const ScreenCell* screen, int width, int height, const struct winsize& size, bool clear)
{
    // Centres the dialog, or starts at the edge when it does not fit: 80 columns in 100 start at
    // 10, sent as 11 because the terminal counts from 1.
    int originX = size.ws_col > width ? (size.ws_col - width) / 2 : 0;
    int originY = size.ws_row > height ? (size.ws_row - height) / 2 : 0;
    std::string out = clear ? "\x1b[0m\x1b[2J" : "";
    for (int y = 0; y < height && originY + y < size.ws_row; y++) {
        out += "\x1b[" + std::to_string(originY + y + 1) + ";" + std::to_string(originX + 1) + "H";
        // Matches no look, so the first cell of each row sends its own.
        const char* look = "";
        for (int x = 0; x < width && originX + x < size.ws_col; x++) {
            const ScreenCell* cell = &screen[y * width + x];
            const char* wanted = cell->reversed ? "\x1b[7m" : cell->underlined ? "\x1b[4m" : "\x1b[0m";
            if (strcmp(wanted, look) != 0)
                out += look = wanted;
            if (cell->line != NULL)
                out += cell->line;
            else
                AppendCharacter(&out, cell->character);
        }
        out += "\x1b[0m";
    }
    WriteOutput(out.data(), out.size());
}

// Composes the whole frame in memory before anything is written. controlTexts is indexed like the
// dialog's controls, and a NULL entry is drawn as empty text.
void TerminalDraw(const DialogTemplate* dialog, char* const* controlTexts)
{
    int clientColumns = Cells(dialog->rect.cx, 4), clientRows = Cells(dialog->rect.cy, 8);
    int width = clientColumns + 2, height = clientRows + 3; /* frame, caption bar, client area, frame */
    ScreenCell* screen = (ScreenCell*)calloc((size_t)width * height, sizeof *screen);
    if (screen == NULL)
        return;
    for (int i = 0; i < width * height; i++)
        screen[i].character = ' ';
    DrawBox(screen, width, 0, 0, width - 1, height - 1);
    for (int x = 1; x < width - 1; x++) {
        ScreenCell* cell = &screen[width + x];
        // Wraps round to a huge value at x = 1, which the test of x below keeps from being used.
        size_t at = (size_t)x - 2;
        cell->reversed = true;
        cell->character = x >= 2 && at < strlen(dialog->caption) ? (unsigned char)dialog->caption[at] : ' ';
    }
    if (dialog->style & 0x00080000) { /* WS_SYSMENU: the close button */
        // These are the last three cells of the caption row before the frame; set after the
        // caption, they cover the end of a long one.
        screen[2 * width - 4].character = '[';
        screen[2 * width - 3].character = 'X';
        screen[2 * width - 2].character = ']';
    }
    // The client area starts at column 1, row 2, past the frame and the caption bar.
    for (int i = 0; i < dialog->controlCount; i++)
        if (dialog->controls[i].classAtom == STATIC_CLASS_ATOM)
            DrawStatic(screen, width, 1, 2, &dialog->controls[i], controlTexts[i]);
    struct winsize size = {};
    ioctl(STDOUT_FILENO, TIOCGWINSZ, &size);
    // A new size moves the centred dialog, so the old frame must be cleared; otherwise the new one
    // is drawn over it.
    bool resized = size.ws_col != drawnColumns || size.ws_row != drawnRows;
    drawnColumns = size.ws_col, drawnRows = size.ws_row;
    Emit(screen, width, height, size, resized);
    free(screen);
}
