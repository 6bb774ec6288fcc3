/* The gateway's accept loop, the first of the three parts a connection passes: listener, HTTP, WebSocket. */
#ifndef QUILLMOOT_LISTENER_H
#define QUILLMOOT_LISTENER_H

#include "gateway.h"

/*
 * Accepts connections until the io_context stops, handing them to the threads' io_contexts in turn; a
 * failed accept waits for a connection to close.
 */
void StartAccepting(Gateway* gateway);

#endif
