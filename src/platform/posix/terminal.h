/* The dialog drawn in a terminal, scaled to character cells, or its log written as plain text. */
#ifndef QUILLMOOT_TERMINAL_H
#define QUILLMOOT_TERMINAL_H

#include "dialog_template.h"

struct Cell {
    unsigned char character; /* 8-bit text; a blank where nothing is drawn */
    bool underlined;         /* the mnemonic an ampersand marks */
};

/*
 * Lays text out as a left-aligned static control draws it into width x height cells: a line
 * breaks at each LF (or CR, CR LF), wraps at a word boundary where a word would cross the right
 * edge (a word wider than the control breaks at the edge), and what falls below is not shown.
 * "&x" shows x underlined, "&&" shows one ampersand.
 */
void LayoutStaticText(const char* text, int width, int height, Cell* cells);

/* Takes over the terminal on standard output for the dialog; false when standard output is not one. */
bool TerminalOpen(void);
/* Gives the terminal back as it was found. */
void TerminalClose(void);
/* Draws the dialog, centred, with each control's text (NULL shows as empty). */
void TerminalDraw(const DialogTemplate* dialog, char* const* controlTexts);

/* Writes bytes to standard output whole, waiting if it must; for the log of a dialog off any terminal. */
void WriteOutput(const char* bytes, size_t length);

#endif
