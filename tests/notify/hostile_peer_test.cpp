// The Telegram sender against hostile peers on loopback: servers that answer a byte at a time,
// send a mebibyte of headers, reset the connection in the TLS handshake, speak only TLS 1.0 or
// redirect in a loop between two hosts, and proxies that send garbage where TLS should be.
// Whatever the peer does, the call returns, prints at most its one failure line, never
// shows the key, and leaves no descriptor and no thread behind.

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "notify/telegram.h"
#include "support/bot_api_stand_in.h"
#include "support/bot_api_test_kit.h"
#include "support/bot_api_test_values.h"
#include "support/loopback_server.h"
#include "support/test_ca.h"

namespace quorvel::notify {
namespace {

using namespace std::chrono_literals;
using test_support::BotApiStandIn;
using test_support::LeafFiles;
using test_support::LoopbackServer;
using test_support::OutputCapture;
using test_support::StandInOptions;
using test_support::StandInReply;
using test_support::StandInScript;
using test_support::TlsLoopbackServer;

using test_support::expect_no_secret;
using test_support::kKey;

// Far above anything these peers need, and above the 30-second limit and the worker's
// wind-down: a call that gets near it hangs.
constexpr auto kHangBound = 35s;

// The descriptors open in this process, each with what it refers to.
std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    open[std::stoi(entry.path().filename().string())] =
        std::filesystem::read_symlink(entry.path(), ignored).string();
  }
  // The listing's own descriptor is gone once the listing ends.
  std::erase_if(open, [](const auto& fd) { return ::fcntl(fd.first, F_GETFD) < 0; });
  return open;
}

// What the program printed while one message was sent.
struct Printed {
  std::string out;
  std::string err;
};

// Sends one message to origin with the test key, and checks what must hold whatever the peer
// did: the call returns well before kHangBound, and neither stream shows the key.
Printed send_one_message(const std::string& origin) {
  OutputCapture out(1);
  OutputCapture err(2);
  const auto started = std::chrono::steady_clock::now();
  send_message_to(origin, settings::Telegram{kKey, 42}, "hi");
  const auto took = std::chrono::steady_clock::now() - started;
  Printed printed{out.text(), err.text()};
  EXPECT_LT(took, kHangBound);
  expect_no_secret(printed.out);
  expect_no_secret(printed.err);
  return printed;
}

// The peers of one case, running while the message is sent.
struct Peers {
  std::string origin;
  std::vector<std::shared_ptr<void>> servers;
  // Checks what the peers saw; runs after the delivery, while they still run.
  std::function<void()> check = [] {};
};

class HostilePeerTest : public test_support::BotApiTest {
 protected:
  std::shared_ptr<BotApiStandIn> stand_in(StandInScript script, const LeafFiles& leaf,
                                          std::string address = "127.0.0.1", std::uint16_t port = 0,
                                          bool tls_1_0_only = false) {
    StandInOptions options;
    options.address = std::move(address);
    options.port = port;
    options.cert_path = leaf.cert_path;
    options.key_path = leaf.key_path;
    options.tls_1_0_only = tls_1_0_only;
    options.script = std::move(script);
    return std::make_shared<BotApiStandIn>(options);
  }

  static std::string origin(const std::string& host, std::uint16_t port) {
    return "https://" + host + ":" + std::to_string(port);
  }

  static StandInScript replying(StandInReply reply) {
    StandInScript script;
    script.reply = reply;
    return script;
  }
};

TEST_F(HostilePeerTest, DeliveryEndsWithItsLineAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<Peers()> start;
    std::string expected_err;
  };
  const Case cases[] = {
      {"reply head a byte at a time",
       [&] {
         auto server = stand_in(replying(StandInReply::kSlowHead), leaf_);
         return Peers{origin("127.0.0.1", server->port()), {server}, [server] {
                        EXPECT_EQ(server->requests().size(), 1u);
                      }};
       },
       ""},
      {"a mebibyte of headers",
       [&] {
         auto server = stand_in(replying(StandInReply::kHugeHead), leaf_);
         return Peers{origin("127.0.0.1", server->port()), {server}, [server] {
                        EXPECT_EQ(server->requests().size(), 1u);
                        // The client gave up early instead of taking in the whole head.
                        EXPECT_LT(server->reply_bytes_sent(), test_support::kHugeHeadBytes / 2);
                      }};
       },
       "error sending request: reading the reply failed: header limit exceeded\n"},
      {"connection reset in the TLS handshake",
       [&] {
         auto server = stand_in(replying(StandInReply::kResetInHandshake), leaf_);
         return Peers{origin("127.0.0.1", server->port()), {server}, [server] {
                        EXPECT_EQ(server->connections(), 1u);
                        EXPECT_TRUE(server->requests().empty());
                      }};
       },
       "error sending request: TLS handshake failed: Connection reset by peer\n"},
      {"server speaking only TLS 1.0",
       [&] {
         auto server = stand_in({}, leaf_, "127.0.0.1", 0, true);
         return Peers{origin("127.0.0.1", server->port()), {server}, [server] {
                        EXPECT_TRUE(server->requests().empty());
                      }};
       },
       "error sending request: TLS handshake failed: legacy sigalg disallowed or unsupported\n"},
      {"plain HTTP where TLS should be",
       [] {
         auto server = std::make_shared<LoopbackServer>([](int fd) {
           char hello[4096];
           (void)::recv(fd, hello, sizeof hello, 0);
           test_support::send_all(fd, "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n");
         });
         return Peers{origin("127.0.0.1", server->port()), {server}};
       },
       "error sending request: TLS handshake failed: wrong version number\n"},
      {"reply that is not HTTP",
       [&] {
         auto server = std::make_shared<TlsLoopbackServer>(leaf_, [](SSL* ssl) {
           char request[4096];
           (void)SSL_read(ssl, request, sizeof request);
           constexpr char kGarbage[] = "\x00\x01garbage\r\n\r\n";
           (void)SSL_write(ssl, kGarbage, sizeof kGarbage - 1);
         });
         return Peers{origin("127.0.0.1", server->port()), {server}};
       },
       "error sending request: reading the reply failed: bad version\n"},
      {"redirects in a loop between two hosts",
       [&] {
         // Both listen on one port number, each redirecting to the other's address.
         StandInScript script;
         script.redirects = 1000;
         script.redirect_location = "https://127.0.0.2:{port}/loop";
         auto first = stand_in(script, leaf_);
         script.redirect_location = "https://127.0.0.1:{port}/loop";
         auto second = stand_in(script, leaf_, "127.0.0.2", first->port());
         return Peers{origin("127.0.0.1", first->port()), {first, second}, [first, second] {
                        // Ten requests, taking turns: the tenth redirect reply is not followed.
                        EXPECT_EQ(first->requests().size(), 5u);
                        ASSERT_EQ(second->requests().size(), 5u);
                        EXPECT_TRUE(second->requests()[0].starts_with("GET /loop HTTP/1.1\r\n"));
                        // No Referer: the key never reaches the other host.
                        expect_no_secret(second->requests()[0]);
                      }};
       },
       "error following redirect: too many redirects\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<int, std::string> fds_before = open_descriptors();
    const std::size_t threads_before = test_support::thread_count();
    {
      Peers peers = c.start();
      const Printed printed = send_one_message(peers.origin);
      EXPECT_EQ(printed.err, c.expected_err);
      EXPECT_EQ(printed.out, "");
      peers.check();
    }
    EXPECT_EQ(open_descriptors(), fds_before);
    EXPECT_EQ(test_support::thread_count_once_settled(threads_before), threads_before);
  }
}

// ---- A proxy that sends garbage where TLS should be ----
// The proxy table is made once per process, so each case runs in a fresh copy of this binary
// whose environment names the proxy.

constexpr char kChildOrigin[] = "QUORVEL_HOSTILE_PROXY_ORIGIN";

// The child's side: one message, then the same descriptors and threads as before it.
TEST(ProxyChild, SendsOneMessageAndLeavesNothingBehind) {
  const char* target = std::getenv(kChildOrigin);
  if (target == nullptr) GTEST_SKIP() << "runs only as a child of the hostile proxy test";
  const std::map<int, std::string> fds_before = open_descriptors();
  const std::size_t threads_before = test_support::thread_count();
  const auto started = std::chrono::steady_clock::now();
  send_message_to(target, settings::Telegram{kKey, 42}, "hi");
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHangBound);
  EXPECT_EQ(open_descriptors(), fds_before);
  EXPECT_EQ(test_support::thread_count_once_settled(threads_before), threads_before);
}

// A proxy on loopback that takes the client's first bytes (the CONNECT head, or a ClientHello
// when the client speaks TLS to it), writes the chunks of its answer with a pause between them,
// and then holds the connection until the client leaves.
class GarbageProxy {
 public:
  explicit GarbageProxy(std::vector<std::string> chunks)
      : chunks_(std::move(chunks)), server_([this](int fd) { handle(fd); }) {}

  [[nodiscard]] std::uint16_t port() const { return server_.port(); }

 private:
  void handle(int fd) const {
    char buffer[4096];
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    for (const std::string& chunk : chunks_) {
      if (!test_support::send_all(fd, chunk)) return;
      std::this_thread::sleep_for(50ms);
    }
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }

  std::vector<std::string> chunks_;
  LoopbackServer server_;  // last: stopped first
};

// The proxy's answers to CONNECT are judged in the tunnel's own tests; here the bytes after it.
TEST_F(HostilePeerTest, ProxySendingGarbageWhereTlsShouldBe) {
  struct Case {
    const char* name;
    const char* proxy_scheme;
    std::vector<std::string> chunks;
    std::string expected_err;
  };
  const Case cases[] = {
      {"garbage where the server's TLS should be",
       "http",
       {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n"},
       "error sending request: TLS handshake failed: wrong version number\n"},
      {"plain text where the proxy's own TLS should be",
       "https",
       {"HTTP/1.1 400 Bad Request\r\n\r\n"},
       "error sending request: proxy TLS handshake failed: wrong version number\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GarbageProxy proxy(c.chunks);
    const auto started = std::chrono::steady_clock::now();
    // With credentials, which no failure line may show either.
    const auto child = test_support::rerun_test_binary(
        "ProxyChild.SendsOneMessageAndLeavesNothingBehind",
        {{kChildOrigin, "https://localhost:9"},
         {"HTTPS_PROXY", std::string(c.proxy_scheme) +
                             "://user:p%20ss@127.0.0.1:" + std::to_string(proxy.port())}},
        {"https_proxy", "NO_PROXY", "no_proxy"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, kHangBound);
    EXPECT_EQ(child.exit_status, 0) << child.out;
    EXPECT_EQ(child.err, c.expected_err);
    expect_no_secret(child.out);
    expect_no_secret(child.err);
  }
}

}  // namespace
}  // namespace quorvel::notify
