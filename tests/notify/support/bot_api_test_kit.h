#pragma once

// Helpers for the tests of the Telegram sender and its HTTPS client: standard error captured,
// the process's thread count, a CONNECT proxy on loopback, a child in private mount and network
// namespaces, and the test binary re-run as a child with its own environment.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notify/support/loopback_server.h"

namespace quorvel::notify::test_support {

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

// True when the tests run as root (namespaces available).
[[nodiscard]] bool is_root();

inline constexpr char kLoopbackResolvConf[] = "nameserver 127.0.0.1\n";

// Runs body in a forked child placed in new mount and network namespaces: loopback up,
// hosts_text bind-mounted over /etc/hosts and resolv_conf_text over /etc/resolv.conf (name
// servers on loopback only, so no outside name server is ever asked). Returns what body
// returned, or a text starting with "child failed" when the child could not be set up or ended
// abnormally.
// REQUIRES: root, and no thread of the test process holding a lock (it forks).
[[nodiscard]] std::string run_in_private_network(
    const std::string& hosts_text, const std::function<std::string()>& body,
    const std::string& resolv_conf_text = kLoopbackResolvConf);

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

}  // namespace quorvel::notify::test_support
