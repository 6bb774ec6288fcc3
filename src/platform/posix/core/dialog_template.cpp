/* Reads the .res format and the classic DLGTEMPLATE, both little-endian and DWORD-aligned. */
#include "platform_api.h"

#include "dialog_template.h"

#include <string.h>

/* A name or ordinal whose first word is this holds a number in its second. */
#define ORDINAL_FOLLOWS 0xffff
/* The high word of an extended template's first DWORD (DLGTEMPLATEEX), which is not read here. */
#define EXTENDED_TEMPLATE_SIGNATURE 0xffff

/* A bounded reader over a byte block: every read past its end sets failed and yields 0. */
struct Reader {
    const unsigned char* data;
    size_t size;
    size_t at;
    bool failed;
};

static unsigned ReadWord(Reader* r)
{
    if (r->at + 2 > r->size) {
        r->failed = true;
        return 0;
    }
    unsigned value = r->data[r->at] | r->data[r->at + 1] << 8;
    r->at += 2;
    return value;
}

static uint32_t ReadDword(Reader* r)
{
    uint32_t low = ReadWord(r);
    return low | (uint32_t)ReadWord(r) << 16;
}

static void AlignDword(Reader* r)
{
    r->at = (r->at + 3) & ~(size_t)3;
}

/* Reads a NUL-terminated UTF-16 string as 8-bit text; characters above 0xFF become '?'. */
static void ReadText(Reader* r, char* text)
{
    size_t length = 0;
    for (unsigned c = ReadWord(r); c != 0 && !r->failed; c = ReadWord(r))
        if (length + 1 < DIALOG_TEXT_MAX)
            text[length++] = c > 0xff ? '?' : (char)c;
    text[length] = '\0';
}

/*
 * Reads a name or ordinal: 0 for none, 0xFFFF then a number, else a string into text.
 * Returns the ordinal, 0 for none, or -1 for a string.
 */
static int ReadNameOrOrdinal(Reader* r, char* text)
{
    size_t start = r->at;
    unsigned first = ReadWord(r);
    text[0] = '\0';
    if (first == 0)
        return 0;
    if (first == ORDINAL_FOLLOWS)
        return (int)ReadWord(r);
    r->at = start;
    ReadText(r, text);
    return -1;
}

bool FindResourceData(const unsigned char* image, size_t imageSize, int type, int id,
                      const unsigned char** data, size_t* size)
{
    Reader r = {image, imageSize, 0, false};
    while (r.at < imageSize && !r.failed) {
        size_t entry = r.at;
        uint32_t dataSize = ReadDword(&r), headerSize = ReadDword(&r);
        char name[DIALOG_TEXT_MAX];
        int entryType = ReadNameOrOrdinal(&r, name);
        int entryId = ReadNameOrOrdinal(&r, name);
        size_t dataStart = entry + headerSize;
        if (r.failed || headerSize < 32 || dataStart + dataSize > imageSize)
            return false;
        if (entryType == type && entryId == id) {
            *data = image + dataStart;
            *size = dataSize;
            return true;
        }
        r.at = (dataStart + dataSize + 3) & ~(size_t)3;
    }
    return false;
}

static void ReadRect(Reader* r, DialogRect* rect)
{
    rect->x = (int16_t)ReadWord(r);
    rect->y = (int16_t)ReadWord(r);
    rect->cx = (int16_t)ReadWord(r);
    rect->cy = (int16_t)ReadWord(r);
}

static bool ReadControl(Reader* r, ControlTemplate* control)
{
    AlignDword(r);
    control->style = ReadDword(r);
    ReadDword(r); /* extended style */
    ReadRect(r, &control->rect);
    control->id = (int)ReadWord(r);
    char className[DIALOG_TEXT_MAX];
    int atom = ReadNameOrOrdinal(r, className);
    control->classAtom = atom < 0 ? 0 : atom;
    ReadNameOrOrdinal(r, control->text);
    r->at += ReadWord(r); /* creation data */
    return !r->failed;
}

bool ParseDialogTemplate(const unsigned char* data, size_t size, DialogTemplate* dialog)
{
    Reader r = {data, size, 0, false};
    memset(dialog, 0, sizeof *dialog);
    dialog->style = ReadDword(&r);
    if ((dialog->style >> 16) == EXTENDED_TEMPLATE_SIGNATURE)
        return false;
    ReadDword(&r);
    dialog->controlCount = (int)ReadWord(&r);
    ReadRect(&r, &dialog->rect);
    char name[DIALOG_TEXT_MAX];
    if (ReadNameOrOrdinal(&r, name) != 0 || ReadNameOrOrdinal(&r, name) != 0 ||
        dialog->controlCount > DIALOG_CONTROLS_MAX)
        return false; /* a menu or a class of its own: not for this dialog manager */
    ReadText(&r, dialog->caption);
    if (dialog->style & DS_SETFONT) {
        dialog->pointSize = (int)ReadWord(&r);
        ReadText(&r, dialog->typeface);
    }
    for (int i = 0; i < dialog->controlCount; i++) {
        if (!ReadControl(&r, &dialog->controls[i]))
            return false;
    }
    return !r.failed;
}
