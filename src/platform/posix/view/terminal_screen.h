/* The dialog composed in character cells, as a terminal shows it; nothing here writes anywhere. */
#ifndef QUILLMOOT_TERMINAL_SCREEN_H
#define QUILLMOOT_TERMINAL_SCREEN_H

#include "dialog_template.h"

/* One character of a static control's text as laid out, before the screen gives it a look. */
struct TextCell {
    unsigned char character; /* 8-bit text; a blank where nothing is drawn */
    bool underlined;         /* the mnemonic an ampersand marks */
};

/* One cell of the screen: a line-drawing character, or a character of text with its look. */
struct ScreenCell {
    const char* line;
    unsigned char character;
    bool reversed;
    bool underlined;
};

/*
 * Lays text out as a left-aligned static control draws it into width x height cells: a line
 * breaks at each LF (or CR, CR LF), wraps at a word boundary where a word would cross the right
 * edge (a word wider than the control breaks at the edge), and what falls below is not shown.
 * "&x" shows x underlined, "&&" shows one ampersand. False, with blank cells, when memory is short.
 */
bool LayoutStaticText(const char* text, int width, int height, TextCell* cells);

/* The dialog's size in cells: a horizontal dialog unit is a quarter of a cell, a vertical one an eighth. */
void DialogScreenSize(const DialogTemplate* dialog, int* width, int* height);

/*
 * Draws the dialog into its width x height cells (DialogScreenSize): frame, caption bar and each
 * control with its text (NULL shows as empty), every control clipped to the client area as a
 * child window is to its parent. False when memory is short: the screen is then incomplete.
 */
bool ComposeDialog(const DialogTemplate* dialog, char* const* controlTexts, ScreenCell* screen);

#endif
