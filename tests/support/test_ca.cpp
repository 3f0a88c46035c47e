/*
 * Builds a throw-away certificate authority and the server certificates it signs, all with
 * OpenSSL. The constructor makes a P-256 key and a self-signed CA certificate, then signs it and
 * writes it as PEM. issue() makes a fresh key and a leaf certificate, names the CA as its issuer,
 * adds the leaf extensions and subject alternative names, signs it with the CA's key, and writes
 * the certificate and key files. Every helper reports failure through fail(), which turns
 * OpenSSL's error queue into a std::runtime_error. The issuer, the extensions and the signature
 * must come in that order, because anything changed after signing is not covered by the signature.
 */
#include "support/test_ca.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace quorvel::test_support {
namespace {

// ERR_get_error removes each entry it returns, so the loop also empties the queue; a later failure
// then reports only its own errors, e.g. "cannot write /t/a.pem: error:...".
[[noreturn]] void fail(std::string_view what) {
  std::string text(what);
  char buffer[256];
  while (unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  throw std::runtime_error(text);
}

// BIO_free_all closes the file when a BioPtr goes out of scope, so the PEM text is flushed before
// the writing helper returns.
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

EvpPkeyPtr make_key() {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot make a key");
  return key;
}

void set_name(X509_NAME* name, std::string_view common_name) {
  const std::string text(common_name);
  // A length of -1 makes OpenSSL take the length from the terminating null; loc -1 appends the
  // entry and set 0 starts a new RDN.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(text.c_str()), -1, -1,
                                 0) != 1) {
    fail("cannot set a name");
  }
}

void add_extension(X509* cert, X509V3_CTX* context, int nid, const std::string& value) {
  // The value is OpenSSL config syntax such as "critical,CA:TRUE"; the context supplies the
  // subject for "hash" and the issuer for "keyid".
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
  if (extension == nullptr) fail("cannot make extension " + value);
  // The certificate keeps its own copy, so the local extension is freed before the result is
  // checked, on success and on failure alike.
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  if (added != 1) fail("cannot add extension " + value);
}

// Valid from an hour ago for a day, or, expired, from two days ago until a day ago.
X509Ptr make_certificate(EVP_PKEY* subject_key, std::string_view common_name,
                         LeafValidity validity = LeafValidity::kCurrent) {
  const bool expired = validity == LeafValidity::kExpired;
  // Offsets from now in seconds: current runs from -3600 to +86400, expired from -172800 to
  // -86400.
  const long not_before = expired ? -2 * 24 * 3600 : -3600;
  const long not_after = expired ? -24 * 3600 : 24 * 3600;
  X509Ptr cert(X509_new());
  if (!cert) fail("cannot make a certificate");
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("no random bytes");
  // Clearing the top bit keeps the 8-byte DER integer positive, as serial numbers must be.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  if (number == nullptr ||
      BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(number);
    fail("cannot set the serial number");
  }
  BN_free(number);
  // Version 2 is zero-based and means an X.509 v3 certificate, which the extensions require.
  if (X509_set_version(cert.get(), 2) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after) == nullptr ||
      X509_set_pubkey(cert.get(), subject_key) != 1) {
    fail("cannot fill a certificate");
  }
  // Only the subject is set here; the callers set the issuer, either the certificate's own subject
  // or the CA's.
  set_name(X509_get_subject_name(cert.get()), common_name);
  return cert;
}

void write_pem_cert(const std::string& path, X509* cert) {
  BioPtr bio(BIO_new_file(path.c_str(), "w"));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("cannot write " + path);
}

void write_pem_key(const std::string& path, EVP_PKEY* key) {
  BioPtr bio(BIO_new_file(path.c_str(), "w"));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("cannot write " + path);
  }
}

}  // namespace

TestCa::TestCa(const std::string& folder, std::string_view stem, std::string_view common_name)
    : folder_(folder), cert_path_(folder + "/" + std::string(stem) + ".pem"), key_(make_key()) {
  cert_ = make_certificate(key_.get(), common_name);
  // Self-signed: the issuer is the certificate's own subject.
  if (X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get())) != 1) {
    fail("cannot set the issuer");
  }
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is passed as both issuer and subject, so "hash" is computed from its own
  // public key.
  X509V3_set_ctx(&context, cert_.get(), cert_.get(), nullptr, nullptr, 0);
  add_extension(cert_.get(), &context, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert_.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() depends on this: the leaf's "keyid" authority key identifier is copied from this
  // extension of the CA certificate.
  add_extension(cert_.get(), &context, NID_subject_key_identifier, "hash");
  if (X509_sign(cert_.get(), key_.get(), EVP_sha256()) <= 0) fail("cannot sign the CA");
  write_pem_cert(cert_path_, cert_.get());
}

LeafFiles TestCa::issue(std::string_view stem, const LeafNames& names,
                        LeafValidity validity) const {
  EvpPkeyPtr key = make_key();
  X509Ptr cert = make_certificate(key.get(), names.common_name, validity);
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get())) != 1) {
    fail("cannot set the issuer");
  }
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Here the CA is the issuer and the new leaf is the subject.
  X509V3_set_ctx(&context, cert_.get(), cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), &context, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), &context, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), &context, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), &context, NID_authority_key_identifier, "keyid");
  std::string alt_names;
  // DNS entries always come before IP entries, e.g. {"localhost"} and {"::1"} give
  // "DNS:localhost,IP:::1".
  for (const std::string& dns : names.dns_names) {
    alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + dns;
  }
  for (const std::string& ip : names.ip_addresses) {
    alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  }
  // With no names at all, no subject alternative name extension is added.
  if (!alt_names.empty()) {
    add_extension(cert.get(), &context, NID_subject_alt_name, alt_names);
  }
  // The leaf is signed with the CA's key, not with its own.
  if (X509_sign(cert.get(), key_.get(), EVP_sha256()) <= 0) fail("cannot sign a certificate");

  // Both files go into the CA's folder, named <stem>.pem and <stem>.key.
  LeafFiles files{folder_ + "/" + std::string(stem) + ".pem",
                  folder_ + "/" + std::string(stem) + ".key"};
  write_pem_cert(files.cert_path, cert.get());
  write_pem_key(files.key_path, key.get());
  return files;
}

}  // namespace quorvel::test_support
