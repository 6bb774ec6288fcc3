/* Windows-1252, the ANSI code page of the Windows build, and UTF-8: the one table both meet in. */
#ifndef QUILLMOOT_CP1252_H
#define QUILLMOOT_CP1252_H

/* The Unicode code point of a Windows-1252 byte; 0 for the five bytes the code page leaves unassigned. */
unsigned Cp1252ToUnicode(unsigned char byte);

/* Writes codePoint (at most U+10FFFF) as UTF-8 at out, 1 to 4 bytes. Returns the end of what it wrote. */
char* EncodeUtf8(char* out, unsigned codePoint);

#endif
