/*
 * Tests send_message_to and send_telegram_message against a local HTTPS server from
 * BotApiTest::start, which records each request and counts connections. The tests check the exact
 * request bytes, that settings with an empty key or a zero chat id send nothing, how characters in
 * the key shape the URL path, and the single error line written on standard error. Tests that need
 * the built-in host run in a child with private mount and network namespaces, where a hosts file
 * points the name at loopback; they skip when that child cannot run. Forked or rerun children
 * check a refused worker thread and that the certificate folder search runs once per process.
 */
#include "notify/telegram.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "notify/notify.h"
#include "support/bot_api_stand_in.h"
#include "support/bot_api_test_kit.h"
#include "support/bot_api_test_values.h"
#include "support/private_namespaces.h"
#include "support/test_ca.h"

namespace quorvel::notify {
namespace {

using namespace std::chrono_literals;
using test_support::BotApiStandIn;
using test_support::StandInReply;
using test_support::StandInScript;
using test_support::StderrCapture;

using test_support::expect_no_secret;
using test_support::kBody;
using test_support::kKey;

class SendMessageTest : public test_support::BotApiTest {
 protected:
  // An https origin on loopback at the server's port. send_message_to uses it in place of the
  // built-in host, and a non-default port then shows in the host field.
  static std::string origin(std::uint16_t port) {
    return "https://127.0.0.1:" + std::to_string(port);
  }
};

TEST_F(SendMessageTest, ExactRequest) {
  auto stand_in = start();
  StderrCapture capture;
  // The capture stays empty on success, so any error line written during the send would fail the
  // test.
  send_message_to(origin(stand_in->port()), settings::Telegram{kKey, 42}, "hi");
  EXPECT_EQ(capture.text(), "");
  const auto requests = stand_in->requests();
  ASSERT_EQ(requests.size(), 1u);
  // content-length 50 is the length of the JSON for chat 42 and text "hi", in the form
  // GroupIdAndEmptyText shows: {"chat_id":42,"text":"hi","parse_mode":"markdown"} has 50 bytes.
  EXPECT_EQ(requests[0], std::string("POST /bot") + kKey +
                             "/sendMessage HTTP/1.1\r\n"
                             "host: 127.0.0.1:" +
                             std::to_string(stand_in->port()) +
                             "\r\n"
                             "content-type: application/json\r\n"
                             "content-length: 50\r\n"
                             "accept: */*\r\n"
                             "\r\n" +
                             kBody);
}

TEST_F(SendMessageTest, GroupIdAndEmptyText) {
  auto stand_in = start();
  send_message_to(origin(stand_in->port()), settings::Telegram{kKey, -1001234567890}, "");
  const auto requests = stand_in->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The length is computed from the body because the chat id's digit count changes it, and an
  // empty text still yields a "text" member.
  const std::string body = R"({"chat_id":-1001234567890,"text":"","parse_mode":"markdown"})";
  EXPECT_TRUE(requests[0].ends_with("\r\ncontent-length: " + std::to_string(body.size()) +
                                    "\r\naccept: */*\r\n\r\n" + body))
      << requests[0];
}

TEST_F(SendMessageTest, SkipRuleDoesNothingAtAll) {
  auto stand_in = start();
  const std::size_t threads_before = test_support::thread_count();
  // An empty key, a zero chat id, or both count as skip settings.
  const settings::Telegram skipped[] = {{"", 42}, {kKey, 0}, {"", 0}};
  for (const settings::Telegram& telegram : skipped) {
    SCOPED_TRACE(telegram.api_key + " / " + std::to_string(telegram.chat_id));
    StderrCapture capture;
    send_message_to(origin(stand_in->port()), telegram, "hi");
    // Both entry points get the same settings, so a send attempt by either would show as output, a
    // lingering thread, or a connection.
    send_telegram_message(telegram, "hi");
    EXPECT_EQ(capture.text(), "");
    // The settled count waits for joined threads to leave, so a thread started and joined during
    // the call cannot slip through as a false pass.
    EXPECT_EQ(test_support::thread_count_once_settled(threads_before), threads_before);
  }
  // Checked once, after all six calls: none of them reached the server.
  EXPECT_EQ(stand_in->connections(), 0u);
}

TEST_F(SendMessageTest, KeyCharactersActInTheUrl) {
  struct Case {
    std::string key;
    std::string target;
  };
  // The key is placed into the URL unescaped and the result is parsed as a URL. For example
  // "x/../../y" gives "/botx/../../y/sendMessage", whose dot segments resolve to "/y/sendMessage".
  const Case cases[] = {
      {"ab?c", "/botab?c/sendMessage"},      // the rest becomes the query
      {"ab#c", "/botab"},                    // the rest becomes the fragment, never sent
      {"ab/c", "/botab/c/sendMessage"},      // a new path segment
      {"ab\\c", "/botab/c/sendMessage"},     // a backslash too, in an https URL
      {"a b", "/bota%20b/sendMessage"},      // percent-encoded
      {"a\nb\tc\r", "/botabc/sendMessage"},  // removed
      {"x/../../y", "/y/sendMessage"},       // dot segments resolved
      {"  ", "/bot%20%20/sendMessage"},      // blanks are a key like any other
  };
  auto stand_in = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Counting first lets each case look only at the one request it added.
    const std::size_t before = stand_in->requests().size();
    StderrCapture capture;
    send_message_to(origin(stand_in->port()), settings::Telegram{c.key, 42}, "hi");
    EXPECT_EQ(capture.text(), "");
    const auto requests = stand_in->requests();
    ASSERT_EQ(requests.size(), before + 1);
    // Only the request line is compared, since the key affects nothing but the target.
    EXPECT_TRUE(requests.back().starts_with("POST " + c.target + " HTTP/1.1\r\n"))
        << requests.back();
  }
}

// ---- The built-in host, in private mount and network namespaces ----

constexpr char kHostsWithBotApi[] = "127.0.0.1 localhost\n127.0.0.1 api.telegram.org\n";

TEST_F(SendMessageTest, BuiltInHostThroughHostsFile) {
  const test_support::ChildAnswer run = test_support::run_in_private_network(kHostsWithBotApi, [&] {
    auto stand_in = start({}, 443);
    StderrCapture capture;
    send_telegram_message(settings::Telegram{kKey, 42}, "hi");
    const auto requests = stand_in->requests();
    // The answer joins standard error and the first request with "|", so a clean run starts with
    // "|".
    return capture.text() + "|" + (requests.empty() ? "none" : requests[0]);
  });
  // ran is false when the child could not set up its namespaces, for example when not run as root.
  // The test is then skipped with the child's text.
  if (!run.ran) GTEST_SKIP() << run.answer;
  const std::string& result = run.answer;
  EXPECT_EQ(result, std::string("|POST /bot") + kKey +
                        "/sendMessage HTTP/1.1\r\n"
                        "host: api.telegram.org\r\n"
                        "content-type: application/json\r\n"
                        "content-length: 50\r\n"
                        "accept: */*\r\n"
                        "\r\n" +
                        kBody);
}

TEST_F(SendMessageTest, BuiltInHostFailures) {
  struct Case {
    std::string name;
    std::string hosts;
    bool serve;
    std::string expected_start;
  };
  // One case fails the name lookup and the other the connection; both must report one line that
  // starts as given.
  const Case cases[] = {
      {"name that does not resolve", "127.0.0.1 localhost\n", true,
       "error sending request: name lookup failed: "},
      {"nothing listening", kHostsWithBotApi, false,
       "error sending request: connection failed: Connection refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::ChildAnswer run = test_support::run_in_private_network(c.hosts, [&] {
      std::unique_ptr<BotApiStandIn> stand_in;
      // The server runs only in the lookup case, to show that a failed lookup sends nothing to it.
      if (c.serve) stand_in = start({}, 443);
      StderrCapture capture;
      send_telegram_message(settings::Telegram{kKey, 42}, "hi");
      std::string text = capture.text();
      if (stand_in && !stand_in->requests().empty()) text += "|request reached the server";
      return text;
    });
    if (!run.ran) GTEST_SKIP() << run.answer;
    const std::string& line = run.answer;
    EXPECT_TRUE(line.starts_with(c.expected_start)) << line;
    // The only newline must be the last byte, so the report is exactly one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    // The report must not contain the host name.
    EXPECT_EQ(line.find("telegram"), std::string::npos) << line;
    expect_no_secret(line);
  }
}

// The first address family does not answer (a listener whose queue is full drops the
// handshake): the other family is tried beside it after 300 milliseconds and wins.
TEST_F(SendMessageTest, OtherAddressFamilyAfterTheFirstHangs) {
  // Both addresses are listed, ::1 first, so the client is meant to try IPv6 before IPv4.
  const test_support::ChildAnswer run = test_support::run_in_private_network(
      "::1 api.telegram.org\n127.0.0.1 api.telegram.org\n", [&]() -> std::string {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        // The order getaddrinfo returns depends on the system's address sorting, so the test
        // checks that IPv6 really comes first and otherwise returns a text that leads to a skip.
        if (getaddrinfo("api.telegram.org", "443", &hints, &found) != 0) return "no lookup";
        const int first_family = found->ai_family;
        freeaddrinfo(found);
        if (first_family != AF_INET6) return "IPv4 comes first here";

        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(443);
        address.sin6_addr = in6addr_loopback;
        UniqueFd full(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // With a backlog of 0 and no one accepting, a few connections are enough to fill the
        // listener's queue.
        if (bind(full.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(full.get(), 0) != 0) {
          return "no IPv6 listener";
        }
        std::vector<UniqueFd> fillers;
        // The three unaccepted non-blocking connects fill that queue, so the client's handshake to
        // ::1 port 443 gets no answer.
        for (int i = 0; i < 3; ++i) {
          fillers.emplace_back(socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
          (void)connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&address),
                        sizeof address);
        }
        // The 100 ms give the filler handshakes time to land before the send starts.
        usleep(100000);

        auto stand_in = start({}, 443);
        StderrCapture capture;
        const auto started = std::chrono::steady_clock::now();
        send_telegram_message(settings::Telegram{kKey, 42}, "hi");
        const auto waited = std::chrono::steady_clock::now() - started;
        std::string report = capture.text() + "|" + std::to_string(stand_in->requests().size());
        // Under 300 ms would mean IPv4 was tried without waiting for IPv6; over 5 s would mean it
        // waited far longer than the 300 ms delay.
        if (waited < 300ms) report += "|too early";
        if (waited > 5s) report += "|too late";
        return report;
      });
  if (!run.ran) GTEST_SKIP() << run.answer;
  const std::string& result = run.answer;
  if (result == "IPv4 comes first here") GTEST_SKIP() << result;
  // "|1" means no error line and exactly one request received over IPv4.
  EXPECT_EQ(result, "|1");
}

// With no thread left to start, the build fails and the run goes on after one line.
TEST_F(SendMessageTest, RefusedWorkerThreadIsABuilderError) {
  auto stand_in = start();
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  // Buffered stdio is flushed so the child does not write the parent's pending output a second
  // time.
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root is not bound by the process limit: become nobody first.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    const rlimit none{0, 0};
    // With a process limit of zero, the send's attempt to start a worker thread fails with EAGAIN,
    // whose text appears in the expected line.
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(4);
    std::string text;
    {
      // The inner scope ends the capture before the child writes to the pipe and exits.
      StderrCapture capture;
      send_message_to(origin(stand_in->port()), settings::Telegram{kKey, 42}, "hi");
      text = capture.text();
    }
    [[maybe_unused]] const ssize_t written = write(write_end.get(), text.data(), text.size());
    // _exit ends the child without running the test framework's exit handlers.
    _exit(0);
  }
  // The parent drops its write end so read reports end of input once the child exits.
  write_end.reset();
  std::string text;
  char buffer[512];
  for (ssize_t count; (count = read(read_end.get(), buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(count));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text, "builder error: Resource temporarily unavailable\n");
  // No connection means the failure happened while the client was being built, before any connect.
  EXPECT_EQ(stand_in->connections(), 0u);
}

// ---- A fresh process: the certificate search happens at the first client build only ----

constexpr char kSearchChildMarker[] = "QUORVEL_SEARCH_CHILD_ORIGIN";

TEST(CertSearchChild, TwoSendsSearchOnce) {
  const char* origin = std::getenv(kSearchChildMarker);
  // The marker holds the origin and is set only by TwoSendsBuildTwoClientsAndSearchOnce, so in a
  // normal run this test skips.
  if (origin == nullptr) GTEST_SKIP() << "runs only as a child of the certificate search test";
  const std::size_t threads_before = test_support::thread_count();

  // Nothing sent: no search.
  send_message_to(origin, settings::Telegram{"", 42}, "skipped");
  // A skipped send must not start the search, so SSL_CERT_DIR stays unset.
  EXPECT_EQ(std::getenv("SSL_CERT_DIR"), nullptr);

  send_message_to(origin, settings::Telegram{kKey, 42}, "first");
  EXPECT_EQ(test_support::thread_count_once_settled(threads_before), threads_before);
  // The first real send must leave SSL_CERT_DIR set, which is how this test observes that the
  // search ran.
  ASSERT_NE(std::getenv("SSL_CERT_DIR"), nullptr) << "the search found no certificate folder";

  // A second search would set it again.
  unsetenv("SSL_CERT_DIR");
  send_message_to(origin, settings::Telegram{kKey, 42}, "second");
  // After the variable is removed, the second send must not set it again, which shows the search
  // is not repeated.
  EXPECT_EQ(std::getenv("SSL_CERT_DIR"), nullptr);
  EXPECT_EQ(test_support::thread_count_once_settled(threads_before), threads_before);
}

TEST_F(SendMessageTest, TwoSendsBuildTwoClientsAndSearchOnce) {
  auto stand_in = start();
  // The child's environment drops SSL_CERT_DIR and the proxy variables, so it starts with no
  // certificate folder and connects to the server directly.
  const auto child = test_support::rerun_test_binary(
      "CertSearchChild.TwoSendsSearchOnce", {{kSearchChildMarker, origin(stand_in->port())}},
      {"SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy"});
  // Since the marker is set, the child cannot skip, so status 0 means its checks passed; its
  // standard output explains a failure.
  EXPECT_EQ(child.exit_status, 0) << child.out;
  EXPECT_EQ(child.err, "");
  const auto requests = stand_in->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find(R"("text":"first")"), std::string::npos);
  EXPECT_NE(requests[1].find(R"("text":"second")"), std::string::npos);
  // Two connections for two sends: each send builds its own client and does not reuse the first
  // one's connection.
  EXPECT_EQ(stand_in->connections(), 2u);
}

// ---- The one case that waits for the whole time limit ----

TEST_F(SendMessageTest, ServerThatNeverAnswersTimesOutAfterThirtySeconds) {
  StandInScript script;
  // kNever makes the server take the request and never reply, so only the client's time limit ends
  // the send.
  script.reply = StandInReply::kNever;
  auto stand_in = start(script);
  const std::size_t threads_before = test_support::thread_count();
  StderrCapture capture;
  const auto started = std::chrono::steady_clock::now();
  send_message_to(origin(stand_in->port()), settings::Telegram{kKey, 42}, "hi");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(capture.text(), "error sending request: operation timed out\n");
  // The wait must be at least the 30-second limit and end within 5 seconds after it.
  EXPECT_GE(waited, 30s);
  EXPECT_LT(waited, 35s);
  // One recorded request shows the time limit ran out while waiting for the reply, after the
  // request had been sent.
  EXPECT_EQ(stand_in->requests().size(), 1u);
  EXPECT_EQ(test_support::thread_count_once_settled(threads_before), threads_before);
}

}  // namespace
}  // namespace quorvel::notify
