// The installed tree: `cmake --install` into a scratch DESTDIR, then one check by the installed
// binary. It must start the installed sender, which it finds through its own location (the path
// between the two is relative, so it holds wherever the tree is put), not the build's.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace quorvel::e2e {
namespace {

TEST_F(EndToEnd, InstalledBinaryStartsTheInstalledSender) {
  TempDir destination;
  const std::string install = std::string("'") + CMAKE_COMMAND + "' -E env DESTDIR='" +
                              destination.path() + "' '" + CMAKE_COMMAND + "' --install '" +
                              QUORVEL_BINARY_DIR + "' > '" + destination.file("install.log") +
                              "' 2>&1";
  const int rc = std::system(install.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << read_file(destination.file("install.log"));
  const std::string binary = destination.path() + QUORVEL_INSTALLED_BINARY;
  const std::string sender = destination.path() + QUORVEL_INSTALLED_SENDER;
  ASSERT_EQ(::access(binary.c_str(), X_OK), 0) << binary;
  ASSERT_EQ(::access(sender.c_str(), X_OK), 0) << sender;

  const Outcome o =
      run(settings_file("available + 1"), "QUORVEL='" + binary + "'\nSENDER='" + sender + "'\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.requests.size(), 2u);
  // Both messages went through the installed sender, reached from the installed binary's folder.
  const std::string args =
      "args: [" + binary.substr(0, binary.rfind('/') + 1) + QUORVEL_SENDER_RELATIVE_PATH + "]\n";
  std::size_t runs = 0;
  for (std::size_t at = o.sender_log.find(args); at != std::string::npos;
       at = o.sender_log.find(args, at + 1)) {
    ++runs;
  }
  EXPECT_EQ(runs, 2u) << o.sender_log;
}

}  // namespace
}  // namespace quorvel::e2e
