#include "watch/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "test_support.h"

namespace quorvel::watch {
namespace {

using testing_support::kChild;
using testing_support::Path;

// The runner's conditions at run time, plus a blocked signal that the child must not inherit.
class RunnerTest : public testing_support::ChildRunTest {
 protected:
  void SetUp() override {
    ChildRunTest::SetUp();
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask_), 0);
  }

  void TearDown() override {
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ChildRunTest::TearDown();
  }

  Result<Finished, StartError> run(const std::string& program, std::vector<std::string> args) {
    return run_captured(program, args, run_options());
  }

  Result<Finished, StartError> run_child(std::string script, std::vector<std::string> more = {}) {
    more.insert(more.begin(), std::move(script));
    return run(kChild, std::move(more));
  }

 private:
  sigset_t old_mask_{};
};

TEST_P(RunnerTest, ChildGetsOnlyItsThreeStreamsAndPlainSignals) {
  const auto outcome = run_child("fds;sigpipe;sigmask;stdin");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->wait_status, 0);
  EXPECT_EQ(outcome->out, "fds=0,1,2\nsigpipe=default\nsigmask=empty\nstdin=/dev/null 0\n");
  EXPECT_EQ(outcome->err, "");
}

TEST_P(RunnerTest, CapturesStreamsAndWaitStatus) {
  struct Case {
    std::string script;
    int exit_code;  // -1 when ended by SIGKILL
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"", 0, "", ""},
      {"out=hello%0A;err=oops%0A;exit=3", 3, "hello\n", "oops\n"},
      {"err=warning;exit=0", 0, "", "warning"},
      {"out=%FF%FE%00x;exit=1", 1, std::string("\xFF\xFE\0x", 4), ""},
      {"exit=255", 255, "", ""},
      {"out=before;err=the end;kill;out=never", -1, "before", "the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto outcome = run_child(c.script);
    ASSERT_TRUE(outcome.has_value());
    if (c.exit_code < 0) {
      ASSERT_TRUE(WIFSIGNALED(outcome->wait_status));
      EXPECT_EQ(WTERMSIG(outcome->wait_status), SIGKILL);
    } else {
      ASSERT_TRUE(WIFEXITED(outcome->wait_status));
      EXPECT_EQ(WEXITSTATUS(outcome->wait_status), c.exit_code);
    }
    EXPECT_EQ(outcome->out, c.out);
    EXPECT_EQ(outcome->err, c.err);
  }
}

TEST_P(RunnerTest, ArgumentsArePassedAsGiven) {
  const auto outcome = run_child("argv", {"restart", "", "two words", "*`_"});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->out, "argv0=" + kChild + "\n<restart><><two words><*`_>\n");
}

TEST_P(RunnerTest, ChildSeesTheCurrentEnvironment) {
  ASSERT_EQ(::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1), 0);
  const auto set = run_child("env=SSL_CERT_FILE");
  ASSERT_EQ(::unsetenv("SSL_CERT_FILE"), 0);
  const auto unset = run_child("env=SSL_CERT_FILE");
  ASSERT_TRUE(set.has_value());
  ASSERT_TRUE(unset.has_value());
  EXPECT_EQ(set->out, "SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt\n");
  EXPECT_EQ(unset->out, "SSL_CERT_FILE unset\n");
}

TEST_P(RunnerTest, ProgramThatCannotBeStarted) {
  test_support::TempDir dir;
  const std::string not_executable = dir.path() + "/plain";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(::chmod(not_executable.c_str(), 0644), 0);
  // Runnable, but with no "#!" line: only a shell would take it as a script.
  const std::string no_interpreter_line = dir.path() + "/no-interpreter-line";
  std::ofstream(no_interpreter_line) << "echo started\nexit 0\n";
  ASSERT_EQ(::chmod(no_interpreter_line.c_str(), 0755), 0);

  struct Case {
    std::string program;
    int code;
  };
  const Case cases[] = {
      {dir.path() + "/missing", ENOENT},
      {"/nonexistent-folder/systemctl", ENOENT},
      {not_executable, EACCES},
      {no_interpreter_line, ENOEXEC},
      {dir.path(), EACCES},  // a directory
      {not_executable + "/below", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const auto outcome = run(c.program, {"restart", "quorvel"});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), StartError::os(c.code));
  }
}

TEST_P(RunnerTest, NulByteStartsNothing) {
  const std::string with_nul("re\0start", 8);
  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {kChild, {with_nul, "quorvel"}},
      {kChild, {"restart", with_nul}},
      {std::string("/usr/bin/\0systemctl", 19), {"restart", "quorvel"}},
  };
  for (const Case& c : cases) {
    const auto outcome = run(c.program, c.args);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), StartError::nul_byte());
  }
}

// Runs in a death-test child with SIGCHLD ignored, so that the kernel reaps the child itself
// and waitpid fails with ECHILD once it has ended. Ends with status 0 when the failed wait comes
// back as that error rather than as an outcome of the child.
[[noreturn]] void run_with_the_wait_failing(bool force_fork) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGCHLD, &ignore, nullptr) != 0) std::_Exit(2);
  const std::string args[] = {"out=ran;err=ran;exit=3"};
  const auto outcome = run_captured(kChild, args, RunOptions{.force_fork = force_fork});
  if (outcome.has_value()) {
    std::fprintf(stderr, "wait status %d, out \"%s\"\n", outcome->wait_status,
                 outcome->out.c_str());
    std::_Exit(3);
  }
  if (!(outcome.error() == StartError::os(ECHILD))) {
    std::fprintf(stderr, "error %d\n", outcome.error().code);
    std::_Exit(4);
  }
  std::_Exit(0);
}

TEST_P(RunnerTest, WaitThatFailsIsTheOsError) {
  EXPECT_EXIT(run_with_the_wait_failing(GetParam() == Path::kFork), testing::ExitedWithCode(0), "");
}

// Runs in a death-test child: prepares the process as the tool does, with 7 and 9 open without
// close-on-exec as a shell's `7<file 9<file` leaves them, and starts a child that lists its
// descriptors. Ends with status 0 when the child saw only 0, 1 and 2.
[[noreturn]] void prepare_and_start_child() {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  if (fd < 0 || ::dup2(fd, 7) != 7 || ::dup2(fd, 9) != 9) std::_Exit(2);
  if (fd != 7 && fd != 9) ::close(fd);
  if (!prepare_process()) std::_Exit(3);
  const std::string args[] = {"fds"};
  const auto outcome = run_captured(kChild, args);
  if (!outcome) std::_Exit(4);
  if (outcome->out != "fds=0,1,2\n") {
    std::fputs(outcome->out.c_str(), stderr);
    std::_Exit(5);
  }
  std::_Exit(0);
}

TEST(StartUp, ChildNeverSeesDescriptorsTheProcessInherited) {
  EXPECT_EXIT(prepare_and_start_child(), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(BothWays, RunnerTest, testing::Values(Path::kSpawn, Path::kFork),
                         testing_support::path_name);

}  // namespace
}  // namespace quorvel::watch
