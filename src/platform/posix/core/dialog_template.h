/* Dialog templates as the resource compiler writes them, read from a compiled .res file. */
#ifndef QUILLMOOT_DIALOG_TEMPLATE_H
#define QUILLMOOT_DIALOG_TEMPLATE_H

#include <stddef.h>
#include <stdint.h>

enum {
    DIALOG_TEXT_MAX = 256,
    DIALOG_CONTROLS_MAX = 16,
    RES_TYPE_DIALOG = 5,
    STATIC_CLASS_ATOM = 0x0082
};

struct DialogRect {
    int x, y, cx, cy; /* dialog units */
};

struct ControlTemplate {
    int id;
    int classAtom; /* 0 when the class is named by a string */
    uint32_t style;
    DialogRect rect;
    char text[DIALOG_TEXT_MAX];
};

struct DialogTemplate {
    uint32_t style;
    DialogRect rect;
    char caption[DIALOG_TEXT_MAX];
    int pointSize;
    char typeface[DIALOG_TEXT_MAX];
    int controlCount;
    ControlTemplate controls[DIALOG_CONTROLS_MAX];
};

/* Finds the resource of the given numeric type and id in a .res image; false when absent. */
bool FindResourceData(const unsigned char* image, size_t imageSize, int type, int id,
                      const unsigned char** data, size_t* size);

/* Reads a classic (not extended) DLGTEMPLATE; false when it is malformed or of another form. */
bool ParseDialogTemplate(const unsigned char* data, size_t size, DialogTemplate* dialog);

#endif
