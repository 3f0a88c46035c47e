#pragma once

// What a test of a child-starting function checks afterwards: no descriptor and no child left.

#include <dirent.h>
#include <sys/wait.h>

#include <cerrno>

namespace quorvel::test_support {

// Number of descriptors open in this process.
inline int count_open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// True when this process has no child left, not even a zombie.
inline bool no_child_left() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace quorvel::test_support
