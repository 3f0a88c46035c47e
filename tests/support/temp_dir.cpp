/*
 * Makes a uniquely named directory per test under TMPDIR, or /tmp when TMPDIR is unset or empty.
 * Paths are built inside it, and the directory and its contents are removed when it is destroyed.
 * write_file creates missing parent directories and replaces any existing file.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace quorvel::test_support {

TempDir::TempDir() {
  const char* base = ::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvel-test-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view relative) const {
  // The join is plain text with no normalising, so a relative name such as "a/b" names a nested
  // path.
  std::string joined = path_;
  joined += '/';
  joined += relative;
  return joined;
}

std::string TempDir::write(std::string_view relative, std::string_view content) const {
  std::string path = file(relative);
  write_file(path, content);
  return path;
}

std::string TempDir::make_dir(std::string_view relative) const {
  std::string path = file(relative);
  std::filesystem::create_directories(path);
  return path;
}

void write_file(const std::string& path, std::string_view bytes) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The flush check turns any failed open or write into an exception naming the path.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace quorvel::test_support
