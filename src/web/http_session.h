/* The gateway's HTTP side: a connection's requests, answered with the page's files or refused, or handed on. */
#ifndef QUILLMOOT_HTTP_SESSION_H
#define QUILLMOOT_HTTP_SESSION_H

#include "gateway.h"

/* Serves HTTP requests on a new connection, in its place, until it closes or becomes a WebSocket. */
void ServeHttp(Gateway* gateway, tcp::socket socket, Place place);

#endif
