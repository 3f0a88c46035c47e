/*
 * Builds the client's TLS context and its per-connection objects on OpenSSL, and turns the
 * library's error queue into words. create_tls_context runs the certificate search and the
 * library's initialisation once per process, then fixes the options, modes, trust locations,
 * cipher list, peer verification and version range. prepare_tls_connection then makes one
 * connection object from that context, with the server name and the identity the certificate must
 * show. Each step clears the calling thread's error queue first, so that the text tls_error builds
 * through tls_failure_text describes only that step's failure.
 */
#include "notify/tls.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "notify/ca_locations.h"

namespace quorvel::notify {
namespace {

// The classic set of interoperability workarounds (SSL_OP_ALL as it stood before it dropped
// SSL_OP_LEGACY_SERVER_CONNECT), except the one that stops empty fragments being inserted (they
// guard CBC ciphers in TLS 1.0), plus no compression and no SSL 3.0.
constexpr std::uint64_t kContextOptions = 0x82020054;
static_assert(kContextOptions == (((SSL_OP_ALL | SSL_OP_LEGACY_SERVER_CONNECT) &
                                   ~std::uint64_t{SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS}) |
                                  SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3));

// OpenSSL's default list with the named families taken out by the "!" entries.
constexpr const char* kCipherList =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// Each flag guards one step of create_tls_context's once-per-process work, and the search's flag
// is always taken first.
std::once_flag g_locate_once;
std::once_flag g_init_once;

// The words for one queued error: the library's reason string, or "error " followed by the code in
// upper-case hex when the library has no reason for it. Attached data is added in parentheses only
// when it is flagged as a string and is not empty.
std::string error_entry_text(unsigned long code, const char* data, int flags) {
  std::string text;
  if (const char* reason = ERR_reason_error_string(code)) {
    text = reason;
  } else {
    char number[32];
    std::snprintf(number, sizeof number, "error %lX", code);
    text = number;
  }
  if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
    text += " (";
    text += data;
    text += ')';
  }
  return text;
}

// Drains the queue without a connection, so no verification result is added, and falls back to the
// fixed text when the queue held nothing, so every failure carries some words.
TlsError tls_error(std::string_view fallback) {
  std::string text = tls_failure_text(nullptr);
  if (text.empty()) text = fallback;
  return TlsError{std::move(text)};
}

}  // namespace

tl::expected<SslCtxPtr, TlsError> create_tls_context() {
  // The search must come before the first context loads the default locations.
  std::call_once(g_locate_once, [] { locate_ca_certificates(); });
  const SSL_METHOD* method = TLS_method();
  std::call_once(g_init_once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);
  });

  // Drops entries that earlier calls on this thread left behind, so that a failure below reports
  // only what this function's own calls queued.
  ERR_clear_error();
  SslCtxPtr context(SSL_CTX_new(method));
  if (!context) return tl::unexpected(tls_error("cannot make a TLS context"));
  SSL_CTX_set_options(context.get(), kContextOptions);
  // Partial writes let a write report part of its buffer, a moving write buffer lets a retried
  // write come from another address, and auto retry hides renegotiation reads from the caller.
  long mode =
      SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY;
  // Idle buffers are released only when the runtime library reports a version at or above the one
  // compared.
  if (OpenSSL_version_num() >= 0x10001080) mode |= SSL_MODE_RELEASE_BUFFERS;
  SSL_CTX_set_mode(context.get(), mode);
  // Reads the default file and directory, which follow SSL_CERT_FILE and SSL_CERT_DIR; this is why
  // the search above must have run first.
  if (SSL_CTX_set_default_verify_paths(context.get()) <= 0) {
    return tl::unexpected(tls_error("cannot load the trusted certificate locations"));
  }
  if (SSL_CTX_set_cipher_list(context.get(), kCipherList) <= 0) {
    return tl::unexpected(tls_error("cannot set the cipher list"));
  }
  // With no callback, a handshake whose chain does not verify fails, and tls_failure_text later
  // adds the reason taken from SSL_get_verify_result.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // A highest version of 0 sets no upper bound: the newest version the library supports.
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_VERSION) <= 0 ||
      SSL_CTX_set_max_proto_version(context.get(), 0) <= 0) {
    return tl::unexpected(tls_error("cannot set the protocol versions"));
  }
  return context;
}

tl::expected<SslPtr, TlsError> prepare_tls_connection(SSL_CTX* context, std::string_view host) {
  ERR_clear_error();
  SslPtr ssl(SSL_new(context));
  if (!ssl) return tl::unexpected(tls_error("cannot make a TLS connection"));
  // A NUL-terminated copy, since the server-name and inet_pton calls take C strings and a
  // string_view need not end in NUL.
  const std::string name(host);
  if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
    return tl::unexpected(tls_error("invalid server name"));
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // A wildcard in the certificate must stand for a whole label, so a pattern such as "f*.example"
  // matches no name.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // 16 bytes hold an IPv6 address; an IPv4 address uses only the first 4.
  unsigned char address[16];
  int checked = 0;
  if (inet_pton(AF_INET, name.c_str(), address) == 1) {
    checked = X509_VERIFY_PARAM_set1_ip(param, address, 4);
  } else if (inet_pton(AF_INET6, name.c_str(), address) == 1) {
    checked = X509_VERIFY_PARAM_set1_ip(param, address, 16);
  } else {
    // Given with its length, so the view's bytes need no terminating NUL.
    checked = X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
  }
  if (checked != 1) return tl::unexpected(tls_error("invalid host name for the certificate check"));
  return ssl;
}

// first_error goes first, then every entry still queued, oldest first; a repeat of the entry just
// added is dropped, so the entries A, A, B give "A: B".
std::string tls_failure_text(const SSL* ssl, unsigned long first_error) {
  std::string text;
  std::string previous;
  const auto add = [&](std::string entry) {
    if (entry == previous) return;  // the library sometimes queues one reason twice
    if (!text.empty()) text += ": ";
    text += entry;
    previous = std::move(entry);
  };
  if (first_error != 0) add(error_entry_text(first_error, nullptr, 0));
  const char* data = nullptr;
  int flags = 0;
  // Each call pops the oldest entry, and the loop ends when it returns 0, leaving the queue empty.
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    add(error_entry_text(code, data, flags));
  }
  // A failed certificate check adds its reason even when the queue was empty, after a generic
  // lead-in.
  if (ssl != nullptr) {
    const long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) {
      if (text.empty()) text = "certificate verify failed";
      text += " (";
      text += X509_verify_cert_error_string(result);
      text += ')';
    }
  }
  return text;
}

}  // namespace quorvel::notify
