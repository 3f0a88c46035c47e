#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/startup.h"

namespace quorvel::watch::testing_support {

// The child program built with the tests.
inline const std::string kChild = QUORVEL_WATCH_CHILD;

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

// Descriptors that the test runner inherited from its own parent are made close-on-exec, as
// the tool's start-up does, so that only 0, 1 and 2 can reach a child.
inline void mark_inherited_fds_cloexec() { (void)quorvel::mark_inherited_descriptors_cloexec(); }

// Ignores SIGPIPE, as the tool does at start-up; old receives the action it replaces.
inline bool ignore_sigpipe(struct sigaction* old) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return ::sigaction(SIGPIPE, &ignore, old) == 0;
}

// True when this process has no child left, not even a zombie.
inline bool no_child_left() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace quorvel::watch::testing_support
