#pragma once

// Helpers for the tests of the Telegram sender and its HTTPS client: a fixture with the stand-in
// Bot API, standard error captured, the process's thread count, a CONNECT proxy on loopback,
// and the test binary re-run as a child with its own environment.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/bot_api_stand_in.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace quorvel::test_support {

// A fixture for tests against the stand-in Bot API: a CA made for the test and trusted through
// SSL_CERT_FILE, and a server certificate it signed for localhost, api.telegram.org, 127.0.0.1,
// 127.0.0.2 and ::1.
class BotApiTest : public ::testing::Test {
 protected:
  BotApiTest();

  // A stand-in with that certificate on 127.0.0.1 at port (0: an ephemeral one).
  [[nodiscard]] std::unique_ptr<BotApiStandIn> start(StandInScript script = {},
                                                     std::uint16_t port = 0) const;

  TempDir dir_;
  TestCa ca_;
  LeafFiles leaf_;
};

// Sends what is written on descriptor fd (1 or 2) into a memory file until text() or
// destruction. Not copyable: it owns the saved descriptor.
class OutputCapture {
 public:
  explicit OutputCapture(int fd);
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  ~OutputCapture();

  // Restores the descriptor and returns what was written meanwhile.
  std::string text();

 private:
  int fd_ = -1;
  int saved_ = -1;
  int memory_ = -1;
};

class StderrCapture : public OutputCapture {
 public:
  StderrCapture() : OutputCapture(2) {}
};

// The number of threads of this process.
[[nodiscard]] std::size_t thread_count();

// thread_count() once threads that have just been joined have left: the kernel wakes a joiner
// before it takes the ended thread out of the process's task list, so a count made right after
// a join may still see it. Waits up to two seconds while the count is above expected.
[[nodiscard]] std::size_t thread_count_once_settled(std::size_t expected);

// An HTTP proxy on 127.0.0.1 that opens every CONNECT tunnel it is asked for and relays bytes
// between the client and 127.0.0.1 at the port of the CONNECT line.
class ConnectProxy {
 public:
  ConnectProxy();
  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  // The CONNECT heads received, in order.
  [[nodiscard]] std::vector<std::string> heads() const;

 private:
  void handle(int fd);

  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::unique_ptr<LoopbackServer> server_;  // last: stopped first
};

// What a re-run child did: its exit status and its two output streams.
struct ChildRun {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs this test binary again with --gtest_filter=filter, its environment being this
// process's with `set` added (name, value) and `unset` removed. Waits for it.
[[nodiscard]] ChildRun rerun_test_binary(
    std::string_view filter, const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& unset = {});

}  // namespace quorvel::test_support
