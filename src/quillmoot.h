/* What the shell and the relay server share: their constants, the platform and their entry points. */
#ifndef QUILLMOOT_H
#define QUILLMOOT_H

#include "../res/resource.h"

#define SERVER_PORT 7777
#define RECV_BUF_SIZE 1048576
#define MAX_CLIENTS 100

/* The read set holds the listener and every client; the platform sizes fd_set by this. */
#undef FD_SETSIZE
#define FD_SETSIZE (MAX_CLIENTS + 1)

#include "platform.h"

void AppendLog(HWND dialog, const char* text);
INT_PTR CALLBACK MainDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
DWORD WINAPI ServerThreadProc(LPVOID parameter);

#endif
