/*
 * Brings the temp-folder helpers into the disk-info test namespace and wraps mount(2) so that a
 * failure becomes a non-fatal gtest failure carrying its errno text. The caller decides whether to
 * stop.
 */
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/private_namespaces.h"
#include "support/temp_dir.h"

namespace quorvel::diskinfo::testing {

using test_support::TempDir;
using test_support::write_file;

// mount(2) that records a failure with the reason.
inline bool mount_or_fail(const std::string& source, const std::string& target,
                          const std::string& type, const std::string& options = "") {
  // The mount point is created first, so callers may name a folder that does not exist yet.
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
