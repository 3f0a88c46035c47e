#include "watch/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

namespace quorvel::watch {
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

#if defined(__SANITIZE_ADDRESS__)
TEST(StartUp, AllocationFailureWritesOneLineAndAborts) {
  GTEST_SKIP() << "AddressSanitizer reports impossible allocations itself";
}
#else
TEST(StartUp, AllocationFailureWritesOneLineAndAborts) {
  // More than any allocator can give: malloc fails at once.
  const std::size_t huge = SIZE_MAX / 2;
  EXPECT_DEATH(
      {
        void* p = ::operator new(huge);
        ::operator delete(p);
      },
      "^memory allocation of 9223372036854775807 bytes failed\n$");
}
#endif

}  // namespace
}  // namespace quorvel::watch
