#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::diskinfo::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-disk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string operator/(std::string_view name) const {
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

// Writes bytes to path, creating its parent folders.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The exit status of a body of run_in_private_mounts that finds the machine lacks what it needs.
inline constexpr int kUnavailable = 77;

// Runs body in a forked child inside a private mount namespace (every mount private, so nothing
// reaches the real system). Failures the child records fail the calling test. Returns false when
// the namespace cannot be made (not root, or not permitted; body does not run) or when body
// ends the child with ::_exit(kUnavailable).
inline bool run_in_private_mounts(const std::function<void()>& body) {
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return true;
  }
  if (child == 0) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_PRIVATE | MS_REC, nullptr) != 0) {
      ::_exit(kUnavailable);
    }
    body();
    std::cout.flush();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid failed";
      return true;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUnavailable) return false;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child in the private mount namespace failed (status " << status << ")";
  return true;
}

// mount(2) that records a failure with the reason.
inline bool mount_or_fail(const std::string& source, const std::string& target,
                          const std::string& type, const std::string& options = "") {
  std::filesystem::create_directories(target);
  if (::mount(source.c_str(), target.c_str(), type.c_str(), 0,
              options.empty() ? nullptr : options.c_str()) == 0) {
    return true;
  }
  ADD_FAILURE() << "mount " << type << " " << source << " on " << target << ": "
                << std::strerror(errno);
  return false;
}

}  // namespace quorvel::diskinfo::testing
