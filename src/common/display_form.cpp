/* The display form of received texts: nothing a text holds can move the cursor, clear the screen or
 * switch a terminal's modes, or be taken for markup, and every byte shows up as something readable. */
#include "display_form.h"

#include "cp1252.h"

/* The length of the well-formed UTF-8 sequence of two or more bytes at text[i], with its code point
 * in *codePoint; 0 when there is none (overlong forms, surrogates and values beyond U+10FFFF are not
 * well-formed). */
static size_t Utf8SequenceAt(const std::string& text, size_t i, unsigned* codePoint)
{
    unsigned char lead = (unsigned char)text[i];
    size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (length == 0 || i + length > text.size())
        return 0;
    unsigned value = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        unsigned char next = (unsigned char)text[i + k];
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3F);
    }
    static const unsigned smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *codePoint = value;
    return length;
}

/* One byte that is not part of well-formed UTF-8, read as Windows-1252; its five unassigned bytes
 * show as their value in hexadecimal. */
static void AppendCp1252(std::string* out, unsigned char byte)
{
    unsigned codePoint = Cp1252ToUnicode(byte);
    if (codePoint != 0) {
        char utf8[4];
        out->append(utf8, EncodeUtf8(utf8, codePoint) - utf8);
        return;
    }
    static const char hex[] = "0123456789ABCDEF";
    *out += "\\x";
    out->push_back(hex[byte >> 4]);
    out->push_back(hex[byte & 0xF]);
}

/* Appends the character at text[i] that is not printable ASCII. Returns how many bytes it took. */
static size_t AppendOther(std::string* out, const std::string& text, size_t i)
{
    unsigned char byte = (unsigned char)text[i];
    if (byte < 0x20 || byte == 0x7F) {
        out->push_back('^');
        out->push_back(byte == 0x7F ? '?' : (char)(byte + 0x40));
        return 1;
    }
    unsigned codePoint = 0;
    size_t length = Utf8SequenceAt(text, i, &codePoint);
    if (length == 0) {
        AppendCp1252(out, byte);
        return 1;
    }
    if (codePoint < 0xA0) {
        /* C1 controls act as ESC and a letter on some terminals; show them as that pair. */
        *out += "^[";
        out->push_back((char)(codePoint - 0x40));
    } else {
        out->append(text, i, length);
    }
    return length;
}

std::string DisplayForm(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size();) {
        unsigned char byte = (unsigned char)text[i];
        if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
        } else if (byte == '\t' || byte == '\n' || (byte >= 0x20 && byte < 0x7F)) {
            out.push_back((char)byte);
            ++i;
        } else {
            i += AppendOther(&out, text, i);
        }
    }
    if (out.empty() || out.back() != '\n')
        out.push_back('\n');
    return out;
}
