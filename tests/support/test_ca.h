#pragma once

// Throw-away certificates for tests: a CA made at test time and server certificates it signs,
// written as PEM files. Failures throw std::runtime_error (test code only).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace quorvel::test_support {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// The PEM files of a server certificate and its key.
struct LeafFiles {
  std::string cert_path;  // the leaf certificate
  std::string key_path;   // its private key (unencrypted PKCS#8)
};

// What a server certificate names.
struct LeafNames {
  std::vector<std::string> dns_names;     // subject alternative names of type DNS, as written
  std::vector<std::string> ip_addresses;  // of type IP, in text form ("127.0.0.1", "::1")
  std::string common_name = "quorvel test server";
};

// How long a server certificate is valid.
enum class LeafValidity {
  kCurrent,  // from an hour ago for a day
  kExpired,  // from two days ago until a day ago
};

// A certificate authority (P-256 key, self-signed v3 certificate valid from an hour ago for a
// day) whose certificate is written to folder/<stem>.pem.
class TestCa {
 public:
  TestCa(const std::string& folder, std::string_view stem = "test-ca",
         std::string_view common_name = "quorvel test CA");

  // The CA certificate's PEM file: a trust anchor for clients.
  [[nodiscard]] const std::string& cert_path() const { return cert_path_; }

  // Signs a server certificate (serverAuth, not a CA) for names and writes it and its key to
  // folder/<stem>.pem and folder/<stem>.key.
  [[nodiscard]] LeafFiles issue(std::string_view stem, const LeafNames& names,
                                LeafValidity validity = LeafValidity::kCurrent) const;

 private:
  std::string folder_;
  std::string cert_path_;
  EvpPkeyPtr key_;
  X509Ptr cert_;
};

}  // namespace quorvel::test_support
