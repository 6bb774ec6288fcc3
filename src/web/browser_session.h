/* A browser's session: its WebSocket and its own connection to the relay, the last part a connection passes. */
#ifndef QUILLMOOT_BROWSER_SESSION_H
#define QUILLMOOT_BROWSER_SESSION_H

#include "gateway.h"
#include "responses.h"

#include <boost/beast/core/tcp_stream.hpp>

/*
 * Makes an upgrade request a browser's session: connects to the relay, then accepts the WebSocket
 * and carries texts both ways until either side leaves. The caller has counted it in browsers.
 * Stream is beast::tcp_stream or, with TLS, TlsStream.
 */
template <class Stream>
void StartBrowser(Gateway* gateway, Stream stream, Request request, Place place);

#endif
