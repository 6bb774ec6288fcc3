/*
 * The gateway's TLS setup, after Mozilla's "intermediate" profile: TLS 1.2 and 1.3 only, forward
 * secret AEAD ciphers only, no renegotiation, no session cache on the gateway's side (tickets
 * resume instead), so that a peer can make it hold nothing beyond its connection.
 */
#include "tls.h"
#include "log_line.h"

#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

/* TLS 1.2's ciphers (TLS 1.3 has only strong ones, OpenSSL's defaults). */
const char* const TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
/* A certificate chain or key file is far smaller: a larger one is the wrong file. */
constexpr size_t MAX_PEM_FILE = 1048576;

/* Reads a whole PEM file into *bytes. Returns false with *error set, saying which file and why. */
static bool ReadPemFile(const std::string& path, const char* what, std::string* bytes, std::string* error)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        *error = std::string("cannot read the ") + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    char block[4096];
    size_t got;
    while (bytes->size() <= MAX_PEM_FILE && (got = std::fread(block, 1, sizeof block, file)) > 0)
        bytes->append(block, got);
    bool failed = std::ferror(file);
    std::fclose(file);
    if (failed)
        *error = std::string("cannot read the ") + what + " " + path;
    else if (bytes->size() > MAX_PEM_FILE)
        *error = std::string("the ") + what + " " + path + " is larger than 1 MiB: not a PEM file";
    return !failed && bytes->size() <= MAX_PEM_FILE;
}

/* An encrypted key is refused rather than asked for its passphrase on a terminal that may not be there. */
static int NoPassphrase(char*, int, int, void*)
{
    return 0;
}

/* Sets the protocols, ciphers and bounds that every TLS connection of the gateway keeps to. */
static void SetModernTls(SSL_CTX* context)
{
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(context, TLS12_CIPHERS);
    SSL_CTX_set_dh_auto(context, 1);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    /* An idle connection gives its 16 KiB record buffers back. */
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_default_passwd_cb(context, NoPassphrase);
}

std::shared_ptr<asio::ssl::context> LoadTls(const std::string& certFile, const std::string& keyFile,
                                            std::string* error)
{
    std::string cert, key;
    if (!ReadPemFile(certFile, "certificate", &cert, error) || !ReadPemFile(keyFile, "key", &key, error))
        return nullptr;
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SetModernTls(tls->native_handle());
    /* The key first: a certificate that does not match it then leaves the key out, which the check finds. */
    boost::system::error_code failure;
    tls->use_private_key(asio::buffer(key), asio::ssl::context::pem, failure);
    if (failure) {
        *error = "the key " + keyFile + " holds no PEM private key without a passphrase (" +
                 failure.message() + ")";
        return nullptr;
    }
    tls->use_certificate_chain(asio::buffer(cert), failure);
    if (failure) {
        *error = "the certificate " + certFile + " holds no PEM certificate (" + failure.message() + ")";
        return nullptr;
    }
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
        *error = "the key " + keyFile + " is not the key of the certificate " + certFile;
        return nullptr;
    }
    return tls;
}

std::shared_ptr<asio::ssl::context> CurrentTls(Gateway* gateway)
{
    std::lock_guard<std::mutex> hold(gateway->tlsLock);
    return gateway->tls;
}

/*
 * A connection's TLS holds its own reference to what it was made from (OpenSSL counts them), so the
 * setup replaced here lives on until the last connection made from it has closed.
 */
void ReloadTls(Gateway* gateway)
{
    std::string error;
    auto tls = LoadTls(gateway->tlsCert, gateway->tlsKey, &error);
    if (!tls) {
        LogLine("Cannot reload the TLS certificate: " + error +
                "; new connections still get the one before.");
        return;
    }
    {
        std::lock_guard<std::mutex> hold(gateway->tlsLock);
        gateway->tls = tls;
    }
    LogLine("Reloaded the TLS certificate " + gateway->tlsCert +
            ": new connections get it, open ones keep theirs.");
}
