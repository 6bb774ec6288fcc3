/* The real platform: Win32 and Windows Sockets 1.1 headers for WSOCK32. */
#ifndef QUILLMOOT_PLATFORM_API_H
#define QUILLMOOT_PLATFORM_API_H

#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <winsock.h>

/* winsock.h still carries the Winsock 1 backlog of 5; Winsock 2's value lets the system choose. */
#undef SOMAXCONN
#define SOMAXCONN 0x7fffffff

#endif
