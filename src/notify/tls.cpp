#include "notify/tls.h"

namespace quorvel::notify {

std::span<const std::string> ca_search_directories() { return {}; }

void locate_ca_certificates() {}

void locate_ca_certificates_in(std::span<const std::string> /*directories*/) {}

tl::expected<SslCtxPtr, TlsError> create_tls_context() {
  return tl::unexpected(TlsError{"not available"});
}

tl::expected<SslPtr, TlsError> prepare_tls_connection(SSL_CTX* /*context*/,
                                                      std::string_view /*host*/) {
  return tl::unexpected(TlsError{"not available"});
}

std::string tls_failure_text(const SSL* /*ssl*/, unsigned long /*first_error*/) { return {}; }

}  // namespace quorvel::notify
