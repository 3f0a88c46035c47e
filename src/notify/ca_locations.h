#pragma once

// Where the system keeps its trusted certificates: the search that publishes them in
// SSL_CERT_FILE and SSL_CERT_DIR. Plain stat, getenv and setenv: no TLS library is needed, so
// the check runs the search itself before it starts the sender, and the sender's TLS layer runs
// it again (finding the same paths) before its first context.

#include <span>
#include <string>

namespace quorvel::notify {

// The folders searched, in order, for a certificate bundle and a certificate folder.
[[nodiscard]] std::span<const std::string> ca_search_directories();

// Finds the system's trusted certificates and stores them in the process environment:
// keeps SSL_CERT_FILE and SSL_CERT_DIR when they name existing paths, otherwise searches
// ca_search_directories() for a bundle ("cert.pem", ...) and a "certs" folder, and writes
// what is known back with setenv. A variable for which nothing was found is left as it was.
// Writes the environment: no other thread may read or write it meanwhile.
void locate_ca_certificates();

// locate_ca_certificates with the folder list given; for tests.
void locate_ca_certificates_in(std::span<const std::string> directories);

}  // namespace quorvel::notify
