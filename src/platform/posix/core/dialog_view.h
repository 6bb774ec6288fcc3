/*
 * Where the dialog shows. Each view has the same few functions; the dialog chooses one as it
 * starts (the first, in its order, whose start succeeds) and calls only that one until it ends.
 * A new output is one new file that defines a DialogView, and its place in the dialog's order.
 */
#ifndef QUILLMOOT_DIALOG_VIEW_H
#define QUILLMOOT_DIALOG_VIEW_H

#include <stddef.h>

#include "dialog_template.h"

/* A control's text with its length, which its NUL follows. */
struct TextSpan {
    const char* text;
    size_t length;
};

/* A view's own copies of the controls' texts, kept from one fetch to the next. */
struct TextCopies {
    char* texts[DIALOG_CONTROLS_MAX];
    size_t capacities[DIALOG_CONTROLS_MAX];
};

/* Copies each control's current text into copies, from any thread; false when the dialog is
 * gone or memory is short. */
typedef bool (*TextCopier)(TextCopies* copies);

struct DialogView {
    /*
     * Starts showing the dialog laid out as layout, whose controls hold texts now; copyTexts
     * fetches them later. False when this view cannot show here, having changed nothing.
     */
    bool (*start)(const DialogTemplate* layout, char* const* texts, TextCopier copyTexts);
    /*
     * A control's text goes from before to after; keptOfBefore is how much of before the last
     * read gave back. Called with the dialog's texts locked, from any thread: it never waits.
     */
    void (*textChanged)(TextSpan before, size_t keptOfBefore, TextSpan after);
    /* The whole dialog wants showing again: once it is set up, and when the terminal is resized. */
    void (*redraw)(void);
    /* Ends showing once the dialog is gone, within about half a second however the output stalls. */
    void (*stop)(void);
    bool readsKeys; /* it shows on the terminal: keys typed meanwhile are read and dropped */
};

extern const DialogView PAINTER_VIEW;    /* the dialog drawn on the terminal; fails off one */
extern const DialogView LOG_STREAM_VIEW; /* a log of the texts on standard output; always starts */

#endif
