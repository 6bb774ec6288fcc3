/* The relay's wire as the server and every program that talks to it know it: one place for its numbers. */
#ifndef QUILLMOOT_WIRE_H
#define QUILLMOOT_WIRE_H

/* The relay listens on this TCP port of every IPv4 address. */
constexpr unsigned short RELAY_PORT = 7777;
/* The relay reads at most this many bytes at a time, so no text it relays is longer. */
constexpr int MAX_TEXT = 1048576;
/* The relay's table holds this many clients at once; it turns the next one away. */
constexpr int MAX_CLIENTS = 100;

#endif
