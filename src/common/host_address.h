/* HOST[:PORT] as the programs take it on their command lines, and the checks of its parts. */
#ifndef QUILLMOOT_HOST_ADDRESS_H
#define QUILLMOOT_HOST_ADDRESS_H

#include <string>

/*
 * Splits "HOST" or "HOST:PORT" into host and port, the port defaultPort when none is given.
 * Returns false, with error set to one line on what is wrong, when the host is none or not one
 * IsHost takes, or the port is not a number from 1 to 65535.
 */
bool ParseHostAddress(const std::string& address, unsigned short defaultPort, std::string* host,
                      unsigned short* port, std::string* error);

/* Reads a port number, 1 to 65535, from digits alone. Returns false for anything else. */
bool ParsePort(const std::string& digits, unsigned short* port);

/*
 * True for a dotted IPv4 address: four numbers from 0 to 255, none with a leading zero (the C
 * library's resolver would read 010 as octal, 8, and Asio refuses it).
 */
bool IsIpv4Address(const std::string& text);

/*
 * True for a host as the programs take one: an IPv4 address, or a name of letters, digits, '-',
 * '_' and dots that does not begin with a dot and is not digits and dots alone (which the resolver
 * would read as an address).
 */
bool IsHost(const std::string& text);

#endif
