// The HTTPS client against name servers on loopback, in private network namespaces, that never
// answer or answer late. getaddrinfo cannot be stopped, so a lookup that is still waiting must
// hold neither the delivery past its limit, nor the release of the client, nor the end of the
// process; and its late answer must find nothing freed (the sanitizer build checks that).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "notify/delivery.h"
#include "notify/https_client.h"
#include "notify/telegram.h"
#include "support/bot_api_test_kit.h"
#include "support/bot_api_test_values.h"
#include "support/private_namespaces.h"

namespace quorvel::notify {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::kKey;

// Each try of the name server waits 25 seconds, twice: a lookup that nobody answers takes
// 50 seconds.
constexpr char kSlowResolvConf[] = "nameserver 127.0.0.1\noptions timeout:25 attempts:2\n";
constexpr char kHosts[] = "127.0.0.1 localhost\n";

long long milliseconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A name server on 127.0.0.1:53 (UDP), for a private network namespace: it swallows every
// query, or answers each with "no such name" after a delay. Not copyable: its thread holds
// this object's address.
class LoopbackNameServer {
 public:
  explicit LoopbackNameServer(std::optional<std::chrono::milliseconds> answer_after)
      : answer_after_(answer_after) {
    socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int pipe_fds[2];
    if (!socket_ ||
        ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot serve names on 127.0.0.1:53");
    }
    stop_read_.reset(pipe_fds[0]);
    stop_write_.reset(pipe_fds[1]);
    thread_ = std::thread([this] { run(); });
  }
  LoopbackNameServer(const LoopbackNameServer&) = delete;
  LoopbackNameServer& operator=(const LoopbackNameServer&) = delete;
  ~LoopbackNameServer() {
    (void)!::write(stop_write_.get(), "x", 1);
    thread_.join();
  }

  [[nodiscard]] int queries() const { return queries_; }
  [[nodiscard]] int answers() const { return answers_; }

 private:
  // Waits for a query or the stop; true when the server is to stop.
  bool wait(int timeout_ms, bool for_query) const {
    pollfd fds[2] = {{stop_read_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
    return ::poll(fds, for_query ? 2 : 1, timeout_ms) < 0 || fds[0].revents != 0;
  }

  void run() {
    for (;;) {
      if (wait(-1, true)) return;
      char query[1500];
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t size = ::recvfrom(socket_.get(), query, sizeof query, 0,
                                      reinterpret_cast<sockaddr*>(&from), &from_length);
      if (size < 12) continue;
      ++queries_;
      if (!answer_after_ || wait(static_cast<int>(answer_after_->count()), false)) continue;
      // The query with its header turned into an answer: QR and RA set, RCODE 3 (no such name).
      std::string answer(query, static_cast<std::size_t>(size));
      answer[2] = static_cast<char>(answer[2] | 0x80);
      answer[3] = static_cast<char>((answer[3] & 0x70) | 0x80 | 3);
      if (::sendto(socket_.get(), answer.data(), answer.size(), 0,
                   reinterpret_cast<const sockaddr*>(&from), from_length) > 0) {
        ++answers_;
      }
    }
  }

  std::optional<std::chrono::milliseconds> answer_after_;
  UniqueFd socket_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::atomic<int> queries_ = 0;
  std::atomic<int> answers_ = 0;
  std::thread thread_;
};

tl::expected<Request, ClientError> request_to(const std::string& origin) {
  return build_send_message_request(base_url_text(origin, kKey), 42, "hi");
}

constexpr char kLookupChildOrigin[] = "QUORVEL_LOOKUP_CHILD_ORIGIN";

// The child's side of the test below: one delivery with a short limit while the name server
// swallows every query, a release that returns at once, and the end of the process while the
// lookup still waits (under the sanitizers, their exit checks run then).
TEST(LookupChild, ReleasesWhileTheLookupWaits) {
  const char* origin = std::getenv(kLookupChildOrigin);
  if (origin == nullptr) GTEST_SKIP() << "runs only as a child of the name server tests";
  auto client = build_https_client();
  ASSERT_TRUE(client.has_value());
  const Outcome outcome = deliver_for_outcome(*client, request_to(origin), 300ms);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(failure_line(outcome.error()), "error sending request: operation timed out\n");
  const auto released = Clock::now();
  client->release();
  EXPECT_LT(Clock::now() - released, 1s);
}

TEST(NameServer, ThatNeverAnswersHoldsNeitherTheReleaseNorTheEndOfTheProcess) {
  const test_support::ChildAnswer run = test_support::run_in_private_network(
      kHosts,
      [] {
        LoopbackNameServer name_server(std::nullopt);
        const auto started = Clock::now();
        const test_support::ChildRun child =
            test_support::rerun_test_binary("LookupChild.ReleasesWhileTheLookupWaits",
                                            {{kLookupChildOrigin, "https://unanswered.example"}});
        const long long took = milliseconds_since(started);
        std::string report = "exit status " + std::to_string(child.exit_status);
        // A process held by the lookup would end only after the name server's first 25-second
        // timeout; a loaded machine running the sanitizer build can take seconds merely to start
        // and end the child, so the bound sits between the two.
        report +=
            took < 15000 ? ", ended at once" : ", ended after " + std::to_string(took) + " ms";
        report += name_server.queries() > 0 ? ", asked the name server" : ", never asked";
        if (child.exit_status != 0) report += "\n" + child.out + child.err;
        return report;
      },
      kSlowResolvConf);
  if (!run.ran) GTEST_SKIP() << run.answer;
  const std::string& result = run.answer;
  EXPECT_EQ(result, "exit status 0, ended at once, asked the name server");
}

TEST(NameServer, AnswerAfterTheReleaseIsDropped) {
  const test_support::ChildAnswer run = test_support::run_in_private_network(
      kHosts,
      [] {
        LoopbackNameServer name_server(1500ms);
        const std::size_t threads_before = test_support::thread_count();
        auto client = build_https_client();
        if (!client) return failure_line(client.error());
        const Outcome outcome =
            deliver_for_outcome(*client, request_to("https://late.example"), 200ms);
        std::string report = outcome ? "a reply\n" : failure_line(outcome.error());
        const auto released = Clock::now();
        client->release();
        const long long release_ms = milliseconds_since(released);
        report += release_ms < 1000 ? "released at once\n"
                                    : "released after " + std::to_string(release_ms) + " ms\n";
        // The answer comes after the client has gone: the lookup thread drops it and ends.
        const auto waiting = Clock::now();
        while (test_support::thread_count() > threads_before && Clock::now() - waiting < 15s) {
          std::this_thread::sleep_for(20ms);
        }
        report += test_support::thread_count() == threads_before ? "lookup ended"
                                                                 : "lookup still running";
        report += name_server.answers() > 0 ? " after the answer" : " without an answer";
        return report;
      },
      kSlowResolvConf);
  if (!run.ran) GTEST_SKIP() << run.answer;
  const std::string& result = run.answer;
  EXPECT_EQ(result,
            "error sending request: operation timed out\n"
            "released at once\n"
            "lookup ended after the answer");
}

}  // namespace
}  // namespace quorvel::notify
