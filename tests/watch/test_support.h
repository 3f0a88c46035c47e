#pragma once

#include <signal.h>

#include <cstdlib>
#include <string>

#include "core/startup.h"
#include "support/child_checks.h"

namespace quorvel::watch::testing_support {

// The child program built with the tests.
inline const std::string kChild = QUORVEL_WATCH_CHILD;

using quorvel::test_support::count_open_fds;
using quorvel::test_support::no_child_left;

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

}  // namespace quorvel::watch::testing_support
