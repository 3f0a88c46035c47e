#pragma once

#include <signal.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/startup.h"
#include "support/child_checks.h"
#include "watch/process_runner.h"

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

// The two ways the runner can start a child.
enum class Path { kSpawn, kFork };

inline std::string path_name(const ::testing::TestParamInfo<Path>& info) {
  return info.param == Path::kSpawn ? "Spawn" : "Fork";
}

// Runs each case under the conditions the tool has at run time (inherited descriptors
// close-on-exec, SIGPIPE ignored), once for each Path, and checks after it that no descriptor
// and no child is left behind.
class ChildRunTest : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    mark_inherited_fds_cloexec();
    fds_before_ = count_open_fds();
    ASSERT_TRUE(ignore_sigpipe(&old_sigpipe_));
  }

  void TearDown() override {
    ::sigaction(SIGPIPE, &old_sigpipe_, nullptr);
    EXPECT_EQ(count_open_fds(), fds_before_) << "a descriptor was left open";
    EXPECT_TRUE(no_child_left()) << "a child was left unwaited";
  }

  [[nodiscard]] RunOptions run_options() const {
    return RunOptions{.force_fork = GetParam() == Path::kFork};
  }

 private:
  int fds_before_ = 0;
  struct sigaction old_sigpipe_ {};
};

}  // namespace quorvel::watch::testing_support
