/* Addresses on command lines: "HOST" or "HOST:PORT", as every program of ours takes them. */
#ifndef QUILLMOOT_HOST_PORT_H
#define QUILLMOOT_HOST_PORT_H

#include <string>

/*
 * Splits "HOST" or "HOST:PORT" into *host and, when a port is given, *port (1 to 65535; left as it
 * is otherwise). Returns "" on success, or one line saying what is wrong.
 */
std::string SplitHostPort(const std::string& address, std::string* host, unsigned short* port);

/* Reads a port number, 1 to 65535, from digits alone. Returns false for anything else. */
bool ParsePort(const std::string& digits, unsigned short* port);

#endif
