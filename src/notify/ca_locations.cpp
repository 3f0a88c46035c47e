/*
 * Publishes a certificate bundle and a certificate folder through SSL_CERT_FILE and SSL_CERT_DIR.
 * Each variable is kept when it already names an existing path. The rest are filled by a
 * stat-driven scan of the listed folders in order: the first folder holding one of the bundle
 * names supplies the file, and the first folder with a "certs" subfolder supplies the folder, so
 * the two may come from different folders.
 */
#include "notify/ca_locations.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <optional>

namespace quorvel::notify {
namespace {

// Where systems keep their trusted certificates, in the order tried. The fifteenth entry is
// the prefix of a terminal emulator on Android.
const std::array<std::string, 16> kCaDirectories = {
    "/var/ssl",
    "/usr/share/ssl",
    "/usr/local/ssl",
    "/usr/local/openssl",
    "/usr/local/etc/openssl",
    "/usr/local/share",
    "/usr/lib/ssl",
    "/usr/ssl",
    "/etc/openssl",
    "/etc/pki/ca-trust/extracted/pem",
    "/etc/pki/tls",
    "/etc/ssl",
    "/etc/certs",
    "/opt/etc/ssl",
    "/data/data/com.termux/files/usr/etc/tls",
    "/boot/system/data/ssl",
};

// Names of certificate bundles, tried in this order inside each folder.
constexpr std::array<const char*, 10> kCaBundleNames = {
    "cert.pem",
    "certs.pem",
    "ca-bundle.pem",
    "cacert.pem",
    "ca-certificates.crt",
    "certs/ca-certificates.crt",
    "certs/ca-root-nss.crt",
    "certs/ca-bundle.crt",
    "CARootCertificates.pem",
    "tls-ca-bundle.pem",
};

constexpr const char* kCertFileVariable = "SSL_CERT_FILE";
constexpr const char* kCertDirVariable = "SSL_CERT_DIR";

// stat(2) succeeds: any kind of object, symbolic links followed.
bool path_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// An unset variable and one naming a missing path are treated alike: both leave the scan to fill
// it.
std::optional<std::string> existing_path_from_env(const char* variable) {
  const char* value = getenv(variable);
  if (value == nullptr) return std::nullopt;
  std::string path(value);
  if (!path_exists(path)) return std::nullopt;
  return path;
}

}  // namespace

std::span<const std::string> ca_search_directories() { return kCaDirectories; }

void locate_ca_certificates() { locate_ca_certificates_in(kCaDirectories); }

void locate_ca_certificates_in(std::span<const std::string> directories) {
  std::optional<std::string> file = existing_path_from_env(kCertFileVariable);
  std::optional<std::string> dir = existing_path_from_env(kCertDirVariable);
  for (const std::string& directory : directories) {
    // Checked first, so the scan stops as soon as both are known; when the environment already
    // gave both, no folder is probed.
    if (file && dir) break;
    if (!path_exists(directory)) continue;
    if (!file) {
      // Within one folder the first existing name in kCaBundleNames wins, and later folders are
      // not tried for the file.
      for (const char* name : kCaBundleNames) {
        std::string candidate = directory + "/" + name;
        if (path_exists(candidate)) {
          file = std::move(candidate);
          break;
        }
      }
    }
    if (!dir) {
      std::string candidate = directory + "/certs";
      if (path_exists(candidate)) dir = std::move(candidate);
    }
  }
  // A variable with nothing found is not written, so one naming a missing path keeps its value.
  if (file) setenv(kCertFileVariable, file->c_str(), 1);
  if (dir) setenv(kCertDirVariable, dir->c_str(), 1);
}

}  // namespace quorvel::notify
