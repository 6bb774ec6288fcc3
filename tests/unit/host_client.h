// What the socket tests need of the system beyond the program's own calls.
#pragma once

#include <stdint.h>

// Moves descriptor fd to number at (raising the descriptor limit if it must); the new number or -1.
int HostMoveDescriptor(int fd, int at);
