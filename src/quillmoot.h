/* What the shell and the relay server share: their constants, the platform and their entry points. */
#ifndef QUILLMOOT_H
#define QUILLMOOT_H

#include "../res/resource.h"
#include "common/wire.h"

/* The server's names for the wire's numbers (MAX_CLIENTS is the wire's own): it listens on
   SERVER_PORT and reads into a buffer of RECV_BUF_SIZE bytes, the longest text. */
#define SERVER_PORT RELAY_PORT
#define RECV_BUF_SIZE MAX_TEXT

#include "platform.h"

/* The read set holds the listener and every client: the build sizes fd_set by FD_SETSIZE. */
static_assert(FD_SETSIZE == MAX_CLIENTS + 1, "FD_SETSIZE is the listener and MAX_CLIENTS clients");

void AppendLog(HWND dialog, const char* text);
INT_PTR CALLBACK MainDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
DWORD WINAPI ServerThreadProc(LPVOID parameter);

#endif
