/* What an instance handle names here: the program's compiled resources, linked into it. */
#ifndef QUILLMOOT_MODULE_H
#define QUILLMOOT_MODULE_H

#include <stddef.h>

struct HINSTANCE__ {
    const unsigned char* resources; /* a .res image as the resource compiler wrote it */
    size_t resourcesSize;
};

/* The program's own resources, embedded by the build. */
extern const unsigned char QuillmootResourceImage[];
extern const size_t QuillmootResourceImageSize;

#endif
