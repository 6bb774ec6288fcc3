/* The terminal on standard output, taken over to show the dialog and given back as it was found. */
#ifndef QUILLMOOT_TERMINAL_H
#define QUILLMOOT_TERMINAL_H

#include "dialog_template.h"

enum {
    DEFAULT_COLUMNS = 80,
    DEFAULT_ROWS = 24
}; /* a terminal that nobody has sized */

/* Takes over the terminal on standard output for the dialog; false when standard output is not
 * one, when it cannot draw (no TERM, or TERM=dumb), or when the terminal cannot be opened through a
 * descriptor of its own to give it back. A locale that is not UTF-8 gets ASCII lines and its own
 * character set. */
bool TerminalOpen(void);

/*
 * Gives the terminal back without waiting on it for long: its input settings at once, and
 * the screen as it was found, within RESTORE_MS, however the terminal stalls. Nothing is
 * drawn after it.
 */
void TerminalClose(void);

/* Draws the dialog, centred, with each control's text; a frame that cannot be built is skipped. */
void TerminalDraw(const DialogTemplate* dialog, char* const* controlTexts);

#endif
