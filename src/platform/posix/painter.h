/* Paints the dialog in the terminal on a thread of its own, so that nobody waits for drawing. */
#ifndef QUILLMOOT_PAINTER_H
#define QUILLMOOT_PAINTER_H

#include <stddef.h>

#include "dialog_template.h"

enum { PAINTER_STOP_MS = 250 }; /* how long a closing dialog waits for the frame being written */

/* The painter's own copies of the controls' texts, kept from frame to frame. */
struct PaintTexts {
    char* texts[DIALOG_CONTROLS_MAX];
    size_t capacities[DIALOG_CONTROLS_MAX];
};

/* Copies each control's current text into texts with KeepPaintText; false when it cannot. */
typedef bool (*PaintTextSource)(PaintTexts* texts);

/* Copies text as control index's text to paint; false when memory is short. */
bool KeepPaintText(PaintTexts* texts, int index, const char* text);

/*
 * Takes over the terminal on standard output and starts the painter, which draws the layout
 * with the texts from source once told they changed. False when standard output is not a
 * terminal or the painter cannot be started; the terminal is then left as it was.
 */
bool PainterStart(const DialogTemplate* layout, PaintTextSource source);
/* Tells the painter the texts or the terminal changed: it paints within a frame or so. Never waits. */
void PainterInvalidate(void);
/*
 * Stops painting and gives the terminal back. A painter still waiting to write its frame
 * after PAINTER_STOP_MS (a terminal that stopped reading) writes nothing more once the
 * terminal is given back, and is left to end by itself.
 */
void PainterStop(void);

#endif
