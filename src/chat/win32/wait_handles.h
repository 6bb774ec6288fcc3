/* What quillmoot-chat's Windows wait point waits on besides the socket: the quit request of
 * Ctrl+C or Ctrl+Break, and the handle that is signalled when the user's input has something. */
#ifndef QUILLMOOT_CHAT_WAIT_HANDLES_H
#define QUILLMOOT_CHAT_WAIT_HANDLES_H

#include <windows.h>

/* Signalled once Ctrl+C, Ctrl+Break or the console's closing asks the client to leave. */
HANDLE QuitEvent();
/* Signalled while input waits to be read: the console's input handle, or the pipe reader's event. */
HANDLE InputHandle();

#endif
