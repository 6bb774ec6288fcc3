// What the socket tests need of the system beyond the program's own calls.
#pragma once

#include <stdint.h>

// Moves descriptor fd to number at (raising the descriptor limit if it must); the new number or -1.
int HostMoveDescriptor(int fd, int at);
// Whether the connection fd sends at once (TCP_NODELAY): 1 or 0, or -1 if it cannot be told.
int HostNoDelay(int fd);
// Sets the send buffer of the connection fd to about bytes (the system doubles it); 0, or -1.
int HostSendBuffer(int fd, int bytes);
