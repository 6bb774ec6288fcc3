/* Windows-1252 to Unicode, and Unicode to UTF-8. */
#include "cp1252.h"

/* The code page's characters for the bytes 0x80 to 0x9F; 0 where it has none. The rest are Latin-1. */
static const unsigned short CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

unsigned Cp1252ToUnicode(unsigned char byte)
{
    return byte >= 0x80 && byte < 0xA0 ? CP1252_HIGH[byte - 0x80] : byte;
}

char* EncodeUtf8(char* out, unsigned codePoint)
{
    if (codePoint < 0x80) {
        *out++ = (char)codePoint;
    } else if (codePoint < 0x800) {
        *out++ = (char)(0xC0 | codePoint >> 6);
        *out++ = (char)(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        *out++ = (char)(0xE0 | codePoint >> 12);
        *out++ = (char)(0x80 | ((codePoint >> 6) & 0x3F));
        *out++ = (char)(0x80 | (codePoint & 0x3F));
    } else {
        *out++ = (char)(0xF0 | codePoint >> 18);
        *out++ = (char)(0x80 | ((codePoint >> 12) & 0x3F));
        *out++ = (char)(0x80 | ((codePoint >> 6) & 0x3F));
        *out++ = (char)(0x80 | (codePoint & 0x3F));
    }
    return out;
}
