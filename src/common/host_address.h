/* HOST[:PORT] as the programs take it on their command lines. */
#ifndef QUILLMOOT_HOST_ADDRESS_H
#define QUILLMOOT_HOST_ADDRESS_H

#include <string>

/*
 * Splits "HOST" or "HOST:PORT" into host and port, the port defaultPort when none is given.
 * Returns false, with error set to one line on what is wrong, when there is no host or the
 * port is not a number from 1 to 65535.
 */
bool ParseHostAddress(const std::string& address, unsigned short defaultPort, std::string* host,
                      unsigned short* port, std::string* error);

/* Reads a port number, 1 to 65535, from digits alone. Returns false for anything else. */
bool ParsePort(const std::string& digits, unsigned short* port);

#endif
