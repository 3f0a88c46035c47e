#include "core/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_checks.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts /bin/sh -c script with this process's standard descriptors.
pid_t start_shell(const std::string& script) {
  const std::string args[] = {"-c", script};
  const ArgumentVector argv("/bin/sh", args);
  const int fds[3] = {0, 1, 2};
  const Result<pid_t> pid = start_child(argv, fds);
  EXPECT_TRUE(pid.has_value());
  return pid.value_or(-1);
}

// The bounded wait, by pidfd and by looking again and again: a child that ends in time gives
// its status at once; one that outlives the deadline is left running and unreaped, neither
// before the deadline nor long after it.
class WaitUntilTest : public testing::TestWithParam<bool> {
 protected:
  void TearDown() override { EXPECT_TRUE(test_support::no_child_left()); }
  WaitOptions options() const { return WaitOptions{.force_polling = GetParam()}; }
};

TEST_P(WaitUntilTest, ChildThatEndsInTime) {
  struct Case {
    const char* script;
    bool exited;
    int value;  // exit code or signal
  };
  const Case cases[] = {
      {"exit 0", true, 0},
      {"exit 3", true, 3},
      {"sleep 0.2; exit 7", true, 7},
      {"kill -9 $$", false, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const pid_t pid = start_shell(c.script);
    const auto started = Clock::now();
    const auto ended = wait_for_child_until(pid, started + 10s, options());
    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE(ended->has_value());
    EXPECT_LT(Clock::now() - started, 5s);
    if (c.exited) {
      ASSERT_TRUE(WIFEXITED(**ended));
      EXPECT_EQ(WEXITSTATUS(**ended), c.value);
    } else {
      ASSERT_TRUE(WIFSIGNALED(**ended));
      EXPECT_EQ(WTERMSIG(**ended), c.value);
    }
  }
}

TEST_P(WaitUntilTest, ChildThatOutlivesTheDeadline) {
  const pid_t pid = start_shell("exec sleep 30");
  const auto deadline = Clock::now() + 300ms;
  const auto ended = wait_for_child_until(pid, deadline, options());
  const auto woke = Clock::now();
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->has_value());
  EXPECT_GE(woke, deadline);
  EXPECT_LT(woke - deadline, 1s);
  // Still there to be killed and reaped by the caller.
  EXPECT_EQ(::kill(pid, SIGKILL), 0);
  const auto status = wait_for_child(pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));
}

TEST_P(WaitUntilTest, DeadlineAlreadyPassedStillReapsAnEndedChild) {
  const pid_t pid = start_shell("exit 4");
  // Ended, not yet reaped: a look at the deadline still finds it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  const auto ended = wait_for_child_until(pid, Clock::now() - 1s, options());
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(ended->has_value());
  EXPECT_EQ(WEXITSTATUS(**ended), 4);
}

TEST_P(WaitUntilTest, NotAChildOfThisProcess) {
  const auto ended = wait_for_child_until(1, Clock::now() + 1s, options());
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(BothWays, WaitUntilTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "Polling" : "Pidfd";
                         });

// The environment given in the options is the child's whole environment, whichever way it is
// started.
TEST(StartChild, GivenEnvironmentIsTheChildsWhole) {
  ASSERT_EQ(::setenv("QUORVEL_TEST_LEFT_OUT", "1", 1), 0);
  for (const bool force_fork : {false, true}) {
    SCOPED_TRACE(force_fork ? "fork" : "spawn");
    const std::string args[] = {
        "-c", R"([ "$ONLY" = "this one" ] && [ -z "${QUORVEL_TEST_LEFT_OUT+set}" ])"};
    const ArgumentVector argv("/bin/sh", args);
    const int fds[3] = {0, 1, 2};
    char only[] = "ONLY=this one";
    char* const environment[] = {only, nullptr};
    const Result<pid_t> pid =
        start_child(argv, fds, {.force_fork = force_fork, .environment = environment});
    ASSERT_TRUE(pid.has_value());
    const Result<int> status = wait_for_child(*pid);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
  ::unsetenv("QUORVEL_TEST_LEFT_OUT");
}

TEST(LibcVersion, Comparison) {
  struct Case {
    std::string_view version;
    bool at_least_2_24;
  };
  const Case cases[] = {
      {"2.36", true},  {"2.24", true}, {"2.23", false}, {"2.9", false}, {"3.0", true},
      {"1.99", false}, {"2", false},   {"", false},     {"x.y", false}, {"2.24.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(libc_version_at_least(c.version, 2, 24), c.at_least_2_24);
  }
}

}  // namespace
}  // namespace quorvel
