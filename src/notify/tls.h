#pragma once

// The TLS layer of the HTTPS client: the once-per-process preparation (library initialisation
// and the search for the system's trusted certificates), the client context and the set-up of
// each connection object.

#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <tl/expected.hpp>

namespace quorvel::notify {

// A failure of the TLS layer. text describes the library's error queue in words; it never holds
// a URL.
struct TlsError {
  std::string text;
};

struct SslCtxDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// Makes a client TLS context with the fixed settings of the client: peer verification, the
// default trust locations (which follow SSL_CERT_FILE and SSL_CERT_DIR), the client's cipher
// list, TLS 1.0 as the lowest version and no highest one, no ALPN. Its first call in the process
// runs locate_ca_certificates and the library's initialisation, once, under std::call_once.
// Thread-safe. Fails with the description of the library's error queue.
[[nodiscard]] tl::expected<SslCtxPtr, TlsError> create_tls_context();

// Makes the connection object for one connection to host (a host name, or an IPv4/IPv6 literal
// without brackets) on context: server name indication with host (IP literals included), host
// name check without partial wildcards, an IP literal checked against the certificate's IP
// addresses. The object is ready for a client handshake; it holds a reference to context, so the
// caller's SslCtxPtr may be released first. Fails with the library's error description.
[[nodiscard]] tl::expected<SslPtr, TlsError> prepare_tls_connection(SSL_CTX* context,
                                                                    std::string_view host);

// Drains the calling thread's library error queue into a text, entries joined by ": ".
// first_error is an error code that the caller's I/O layer already took from the queue (0 for
// none); it comes first. When ssl is not null and its certificate check failed, the
// verification result's text follows in parentheses, e.g.
// "certificate verify failed (unable to get local issuer certificate)". Returns "" when there
// is nothing to describe.
[[nodiscard]] std::string tls_failure_text(const SSL* ssl, unsigned long first_error = 0);

}  // namespace quorvel::notify
