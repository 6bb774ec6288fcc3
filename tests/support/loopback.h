/* A client of this machine's loopback address on the system's own sockets, for the tests and the benchmark. */
#ifndef QUILLMOOT_LOOPBACK_H
#define QUILLMOOT_LOOPBACK_H

#include <stdint.h>

/*
 * A blocking TCP socket connected to 127.0.0.1 at port, as a descriptor, or -1. A receiveBuffer
 * other than 0 sets SO_RCVBUF before the connection is made, while it still sizes the window.
 */
int ConnectLoopback(uint16_t port, int receiveBuffer);

#endif
