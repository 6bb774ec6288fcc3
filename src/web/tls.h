/*
 * The gateway's TLS, over OpenSSL: the certificate and key it serves with, from PEM files, loaded at
 * the start and again on request, and the stream a TLS connection is. Not in the Windows build.
 */
#ifndef QUILLMOOT_TLS_H
#define QUILLMOOT_TLS_H

#include "gateway.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>
#include <string>

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

/*
 * What TLS connections are made from: the certificate chain and key of these PEM files, TLS 1.2
 * and 1.3 with forward-secret AEAD ciphers only. Returns nullptr with *error set to one line that
 * names the file at fault.
 */
std::shared_ptr<asio::ssl::context> LoadTls(const std::string& certFile, const std::string& keyFile,
                                            std::string* error);

/* What a new connection's TLS is made from now; nullptr without TLS. From any thread. */
std::shared_ptr<asio::ssl::context> CurrentTls(Gateway* gateway);

/*
 * Loads gateway->tlsCert and tlsKey again for the connections to come; those open keep what they
 * were made from. When the files will not do, keeps the one in use. Says which in the journal.
 */
void ReloadTls(Gateway* gateway);

#endif
