/* Composes the dialog in cells: its frame and caption bar, and its static controls clipped to the client area. */
#include "platform_api.h"

#include "terminal_screen.h"

#include <stdlib.h>
#include <string.h>

/* Reads text into the glyphs a static control shows: ampersands resolved, line breaks as '\n'. */
static size_t ResolveGlyphs(const char* text, TextCell* glyphs)
{
    size_t count = 0;
    for (const unsigned char* at = (const unsigned char*)text; *at != '\0'; at++) {
        bool underlined = false;
        if (*at == '&') {
            if (at[1] == '\0')
                break;
            at++;
            underlined = *at != '&';
        }
        unsigned char c = *at;
        if (c == '\r' && at[1] == '\n')
            continue;
        if (c == '\r')
            c = '\n';
        else if (c == '\t')
            c = ' ';
        else if ((c < 0x20 && c != '\n') || c == 0x7f)
            c = '?';
        glyphs[count++] = TextCell{c, underlined && c != '\n'};
    }
    return count;
}

bool LayoutStaticText(const char* text, int width, int height, TextCell* cells)
{
    for (int i = 0; i < width * height; i++)
        cells[i] = TextCell{' ', false};
    if (width <= 0)
        return true;
    TextCell* glyphs = (TextCell*)malloc((strlen(text) + 1) * sizeof *glyphs);
    if (glyphs == NULL)
        return false;
    size_t count = ResolveGlyphs(text, glyphs);
    int row = 0, column = 0;
    for (size_t at = 0; at < count && row < height;) {
        if (glyphs[at].character == '\n') {
            row++, column = 0, at++;
            continue;
        }
        size_t blanks = at;
        while (blanks < count && glyphs[blanks].character == ' ')
            blanks++;
        size_t end = blanks;
        while (end < count && glyphs[end].character != ' ' && glyphs[end].character != '\n')
            end++;
        int spaces = (int)(blanks - at), word = (int)(end - blanks);
        if (column > 0 && column + spaces + word > width && word > 0) {
            row++, column = 0, at = blanks; /* the blanks at a wrap are not shown */
            continue;
        }
        for (size_t i = at; i < end && row < height; i++) {
            if (column == width)
                row++, column = 0;
            if (row < height)
                cells[row * width + column++] = glyphs[i];
        }
        at = end;
    }
    free(glyphs);
    return true;
}

/* Dialog units per terminal cell: a cell is one character, four horizontal units or eight vertical. */
#define UNITS_PER_COLUMN 4
#define UNITS_PER_ROW 8

/* The nearest whole number of cells to a length in dialog units. */
static int UnitsToCells(int units, int unitsPerCell)
{
    return (units + unitsPerCell / 2) / unitsPerCell;
}

void DialogScreenSize(const DialogTemplate* dialog, int* width, int* height)
{
    *width = UnitsToCells(dialog->rect.cx, UNITS_PER_COLUMN) + 2; /* frame, client area, frame */
    *height = UnitsToCells(dialog->rect.cy, UNITS_PER_ROW) + 3;   /* frame, caption bar, client area, frame */
}

/* Where drawing may go: the screen's cells, and the part of them a drawing is clipped to. */
struct Canvas {
    ScreenCell* cells;
    int width;
    int left, top, right, bottom; /* inclusive */
};

/* The cell at x, y, or NULL when it lies outside the canvas's clip. */
static ScreenCell* CellAt(const Canvas* canvas, int x, int y)
{
    if (x < canvas->left || x > canvas->right || y < canvas->top || y > canvas->bottom)
        return NULL;
    return &canvas->cells[y * canvas->width + x];
}

static void DrawLine(const Canvas* canvas, int x, int y, const char* line)
{
    ScreenCell* cell = CellAt(canvas, x, y);
    if (cell != NULL)
        cell->line = line;
}

static void DrawBox(const Canvas* canvas, int left, int top, int right, int bottom)
{
    for (int x = left; x <= right; x++) {
        DrawLine(canvas, x, top, "─");
        DrawLine(canvas, x, bottom, "─");
    }
    for (int y = top; y <= bottom; y++) {
        DrawLine(canvas, left, y, "│");
        DrawLine(canvas, right, y, "│");
    }
    DrawLine(canvas, left, top, "┌");
    DrawLine(canvas, right, top, "┐");
    DrawLine(canvas, left, bottom, "└");
    DrawLine(canvas, right, bottom, "┘");
}

/* Draws a static control, its border when it has WS_BORDER and its text inside; false when memory is short. */
static bool DrawStatic(const Canvas* client, const ControlTemplate* control, const char* text)
{
    int left = client->left + UnitsToCells(control->rect.x, UNITS_PER_COLUMN),
        top = client->top + UnitsToCells(control->rect.y, UNITS_PER_ROW);
    int right = client->left + UnitsToCells(control->rect.x + control->rect.cx, UNITS_PER_COLUMN) - 1;
    int bottom = client->top + UnitsToCells(control->rect.y + control->rect.cy, UNITS_PER_ROW) - 1;
    if (control->style & WS_BORDER) {
        DrawBox(client, left, top, right, bottom);
        left++, top++, right--, bottom--;
    }
    int columns = right - left + 1;
    int rows =
        (bottom < client->bottom ? bottom : client->bottom) - top + 1; /* rows below the clip never show */
    if (columns <= 0 || rows <= 0)
        return true;
    TextCell* cells = (TextCell*)malloc(sizeof(TextCell) * columns * rows);
    if (cells == NULL || !LayoutStaticText(text != NULL ? text : "", columns, rows, cells)) {
        free(cells);
        return false;
    }
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < columns; x++) {
            ScreenCell* cell = CellAt(client, left + x, top + y);
            if (cell != NULL) {
                cell->character = cells[y * columns + x].character;
                cell->underlined = cells[y * columns + x].underlined;
            }
        }
    free(cells);
    return true;
}

bool ComposeDialog(const DialogTemplate* dialog, char* const* controlTexts, ScreenCell* screen)
{
    int width, height;
    DialogScreenSize(dialog, &width, &height);
    for (int i = 0; i < width * height; i++)
        screen[i] = ScreenCell{NULL, ' ', false, false};
    Canvas whole = {screen, width, 0, 0, width - 1, height - 1};
    DrawBox(&whole, 0, 0, width - 1, height - 1);
    size_t captionLength = strlen(dialog->caption);
    for (int x = 1; x < width - 1; x++) {
        ScreenCell* cell = &screen[width + x];
        size_t at = (size_t)x - 2;
        cell->reversed = true;
        cell->character = x >= 2 && at < captionLength ? (unsigned char)dialog->caption[at] : ' ';
    }
    /* The close button ends the caption's row (the second), inside the frame. */
    static const char CLOSE_BUTTON[] = "[X]";
    const int buttonWidth = sizeof CLOSE_BUTTON - 1;
    if ((dialog->style & WS_SYSMENU) && width >= buttonWidth + 2) {
        ScreenCell* button = &screen[width + width - 1 - buttonWidth];
        for (int i = 0; i < buttonWidth; i++)
            button[i].character = (unsigned char)CLOSE_BUTTON[i];
    }
    Canvas client = {screen, width, 1, 2, width - 2, height - 2};
    bool complete = true;
    for (int i = 0; i < dialog->controlCount; i++)
        if (dialog->controls[i].classAtom == STATIC_CLASS_ATOM)
            complete = DrawStatic(&client, &dialog->controls[i], controlTexts[i]) && complete;
    return complete;
}
