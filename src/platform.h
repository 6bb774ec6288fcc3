/*
 * Every call the program makes outside itself, and the rule each must keep.
 * The build picks the implementation (the real Win32 and WSOCK32, or a layer of
 * our own) by putting one folder of src/platform on the include path.
 *
 * Runtime library
 *   start-up       calls WinMain with the program's instance; exit() ends the process with its result
 *   malloc/calloc  a block or NULL; calloc's is zero-filled; free(NULL) does nothing
 *   strlen/strncat/memcpy/memset  the C library's
 *
 * Dialog manager
 *   DialogBoxParamA  builds the modal dialog from the template, sends WM_INITDIALOG before showing
 *                    it, runs its loop on this thread until EndDialog; returns EndDialog's value,
 *                    or -1 if it cannot be made
 *   EndDialog        marks the dialog to end once its procedure returns
 *   GetDlgItemTextA  copies at most count-1 characters of a control's current text and a NUL;
 *                    callable on any thread, the dialog's own too, each read or write whole and in
 *                    turn, done when it returns (Win32 carries it out on the dialog's thread while
 *                    the caller waits, our layer on the caller's thread under the dialog's lock);
 *                    after the dialog is gone, an empty text
 *   SetDlgItemTextA  replaces a control's text, done when it returns, and the window shows every
 *                    change in order; callable on any thread as GetDlgItemTextA; after the dialog
 *                    is gone, nothing
 *
 * Threads
 *   CreateThread     runs the procedure at once on a new thread with the given parameter
 *
 * Windows Sockets (all on the worker thread; failures are known by SOCKET_ERROR alone)
 *   WSAStartup       0 when sockets are ready for the version asked
 *   socket           a TCP socket, or INVALID_SOCKET
 *   htons            host to network order
 *   bind             fails while another socket holds the address, even one bound a moment before;
 *                    binds beside connections of an earlier socket that still linger
 *   listen           backlog SOMAXCONN asks the system for its own maximum
 *   ioctlsocket      FIONBIO with a non-zero value makes the socket non-blocking
 *   select           ignores its first argument; waits for any member of the sets without a time
 *                    limit when given NULL; leaves only the ready members in each set; fails
 *                    only when the system lacks what the wait needs (memory)
 *   FD_ZERO/FD_SET   fd_set is a counted list of at most FD_SETSIZE sockets; FD_SET appends
 *   FD_ISSET         (__WSAFDIsSet) whether a socket is in the set
 *   accept           the next pending connection, or INVALID_SOCKET (also when no descriptor is
 *                    left for it: the connection then stays pending)
 *   recv             bytes read, 0 when the peer has closed, or SOCKET_ERROR; never waits after
 *                    select reported the socket readable
 *   send             bytes the system took (perhaps fewer than asked), or SOCKET_ERROR; a
 *                    non-blocking socket never waits, a send to a gone peer only fails
 *   closesocket      releases the socket
 */
#ifndef QUILLMOOT_PLATFORM_H
#define QUILLMOOT_PLATFORM_H

#include "platform_api.h"

#endif
