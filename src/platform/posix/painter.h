/* Paints the dialog in the terminal on a thread of its own, so that nobody waits for drawing. */
#ifndef QUILLMOOT_PAINTER_H
#define QUILLMOOT_PAINTER_H

#include "dialog_template.h"

/* Takes over the terminal on standard output and starts painting; false when it is not a terminal. */
bool PainterStart(const DialogTemplate* layout);
/* Asks for the controls' texts to be shown: they are copied, and painted within a frame or so. */
void PainterShow(char* const* texts);
/* Stops painting and gives the terminal back as it was found. */
void PainterStop(void);

#endif
