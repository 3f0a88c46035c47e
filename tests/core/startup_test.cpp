#include "core/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

std::string descriptor_target(int fd) {
  char buffer[256];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Runs in a death-test child: closes 0 and 2 (1 stays), ignores SIGCHLD as a careless parent
// may have left it, prepares the process and reports through the exit code what it found: 0
// when all is as it should be.
[[noreturn]] void prepare_with_closed_descriptors() {
  close(0);
  close(2);
  signal(SIGCHLD, SIG_IGN);
  if (!prepare_process()) std::_Exit(10);
  if (descriptor_target(0) != "/dev/null") std::_Exit(11);
  if (descriptor_target(2) != "/dev/null") std::_Exit(12);
  if (fcntl(1, F_GETFD) == -1) std::_Exit(13);
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  if (current.sa_handler != SIG_IGN) std::_Exit(14);
  sigaction(SIGCHLD, nullptr, &current);
  if (current.sa_handler != SIG_DFL) std::_Exit(15);
  std::_Exit(0);
}

TEST(StartUp, ReopensClosedStandardDescriptorsIgnoresSigpipeAndRestoresSigchld) {
  EXPECT_EXIT(prepare_with_closed_descriptors(), testing::ExitedWithCode(0), "");
}

// In a death-test child: ends with status 1 and the reason on standard error.
[[noreturn]] void fail(const char* reason) {
  std::fputs(reason, stderr);
  std::_Exit(1);
}

// Descriptors 7 and 9 open without close-on-exec, as a shell's `7<file 9<file` leaves them.
void inherit_seven_and_nine() {
  const int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  if (fd < 0 || dup2(fd, 7) != 7 || dup2(fd, 9) != 9) fail("cannot open 7 and 9");
  if (fd != 7 && fd != 9) close(fd);
}

bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Runs in a death-test child: marks with `mark` and checks that 7 and 9 are close-on-exec
// while 0, 1 and 2 are left inheritable.
[[noreturn]] void mark_and_check(bool (*mark)()) {
  inherit_seven_and_nine();
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_SETFD, 0) != 0) fail("cannot clear close-on-exec on 0-2");
  }
  if (!mark()) fail("marking reported a failure");
  if (!cloexec(7) || !cloexec(9)) fail("7 or 9 stays inheritable");
  if (cloexec(0) || cloexec(1) || cloexec(2)) fail("a standard descriptor became close-on-exec");
  std::_Exit(0);
}

TEST(StartUp, InheritedDescriptorsBecomeCloseOnExec) {
  struct Case {
    const char* name;
    bool (*mark)();
  };
  const Case cases[] = {
      {"close_range", mark_inherited_descriptors_cloexec},
      {"listing /proc/self/fd", mark_listed_descriptors_cloexec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(mark_and_check(c.mark), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace quorvel
