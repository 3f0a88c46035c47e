// End-to-end checks of the binary with a sender that fails: missing, not executable, killed by a
// signal, ending with another status, or with status 0 without taking the message. Each lost
// message prints exactly one line, the restart still runs between the notice and the report
// with the certificate locations that the binary found itself, and the run ends with status 0.
// (A sender that hangs is killed 35 seconds after its start; the launcher's tests show that
// with limits of a second or two.)

#include <string>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace quorvel::e2e {
namespace {

TEST_F(EndToEnd, SenderFaultsCostOneLinePerMessageAndNeverTheRestart) {
  struct Case {
    const char* mode;
    std::string line;
  };
  const std::string failed = "error sending request: ";
  const Case cases[] = {
      {"missing", failed + "cannot start the sender: No such file or directory\n"},
      {"noexec", failed + "cannot start the sender: Permission denied\n"},
      {"kill", failed + "the sender was killed by signal 9\n"},
      {"exit3", failed + "the sender ended with exit status 3\n"},
      {"exit0", failed + "the sender ended before taking the message\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const Outcome o = run(settings_file("available + 1"),
                          std::string("SENDER_MODE=") + c.mode + "\nSYSTEMCTL_EXIT=1\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    // The restart notice and the report: one line each, in order, and nothing sent.
    EXPECT_EQ(o.err, c.line + c.line);
    EXPECT_TRUE(o.requests.empty());
    EXPECT_NE(o.systemctl_log.find("args: [restart] [mariadb]\n"), std::string::npos)
        << o.systemctl_log;
    EXPECT_NE(o.systemctl_log.find("SSL_CERT_FILE=/usr/lib/ssl/cert.pem\n"), std::string::npos)
        << o.systemctl_log;
    EXPECT_EQ(o.err.find("SECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvel::e2e
