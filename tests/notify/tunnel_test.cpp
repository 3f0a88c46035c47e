#include "notify/tunnel.h"

#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <gtest/gtest.h>

#include "notify/proxy.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace quorvel::notify {
namespace {

namespace asio = boost::asio;

TEST(TunnelRequest, ExactBytes) {
  EXPECT_EQ(tunnel_request("api.telegram.org", 443, std::nullopt),
            "CONNECT api.telegram.org:443 HTTP/1.1\r\nHost: api.telegram.org:443\r\n\r\n");
  EXPECT_EQ(tunnel_request("[::1]", 8443, std::string("Basic YTpi")),
            "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"
            "Proxy-Authorization: Basic YTpi\r\n\r\n");
}

TEST(ClassifyTunnelAnswer, JudgesTheBytesReceivedSoFar) {
  const std::string full_200 = "HTTP/1.1 200 " + std::string(kTunnelBufferSize - 13, 'x');
  const struct {
    std::string received;
    TunnelState state;
    std::string_view failure;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", TunnelState::kOpen, ""},
      {"HTTP/1.0 200 OK\r\n\r\n", TunnelState::kOpen, ""},
      {"HTTP/1.1 200\r\n\r\n", TunnelState::kOpen, ""},
      {"HTTP/1.1 200 OK\r\nVia: x\r\n\r\n", TunnelState::kOpen, ""},
      {"HTTP/1.1 200 OK\r\n", TunnelState::kReadMore, ""},
      {"HTTP/1.1 200", TunnelState::kReadMore, ""},
      {"HTTP/1.1 200 OK\r\n\r\nextra", TunnelState::kReadMore, ""},
      {full_200, TunnelState::kFailed, kTunnelHeadersTooLongText},
      {full_200.substr(0, kTunnelBufferSize - 1), TunnelState::kReadMore, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", TunnelState::kFailed,
       kTunnelAuthRequiredText},
      {"HTTP/1.1 407", TunnelState::kFailed, kTunnelAuthRequiredText},
      {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", TunnelState::kFailed,
       kTunnelUnsuccessfulText},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", TunnelState::kFailed, kTunnelUnsuccessfulText},
      {"HTTP/1.1 20", TunnelState::kFailed, kTunnelUnsuccessfulText},
      {"H", TunnelState::kFailed, kTunnelUnsuccessfulText},
      {"http/1.1 200 OK\r\n\r\n", TunnelState::kFailed, kTunnelUnsuccessfulText},
      {"HTTP/2 200\r\n\r\n", TunnelState::kFailed, kTunnelUnsuccessfulText},
      // Bytes that no proxy would send, NULs included, and another protocol's greeting.
      {std::string("\x16\x03\x01\x00\x2a\x00\xff\xfe garbage \x01\x02\x03\r\n\r\n", 24),
       TunnelState::kFailed, kTunnelUnsuccessfulText},
      {"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", TunnelState::kFailed, kTunnelUnsuccessfulText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received.substr(0, 60));
    const TunnelProgress progress = classify_tunnel_answer(c.received);
    EXPECT_EQ(progress.state, c.state);
    EXPECT_EQ(progress.failure, c.failure);
  }
}

// A stand-in proxy on loopback: reads the CONNECT request, then sends the given answer chunks
// with a pause between them, then closes.
class StandInProxy {
 public:
  explicit StandInProxy(std::vector<std::string> chunks)
      : chunks_(std::move(chunks)), server_([this](int fd) { serve(fd); }) {}

  [[nodiscard]] std::uint16_t port() const { return server_.port(); }
  [[nodiscard]] std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void serve(int fd) {
    std::string head = test_support::read_head(fd);
    {
      std::lock_guard lock(mutex_);
      request_ = std::move(head);
    }
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!test_support::send_all(fd, chunks_[i])) return;
    }
    // Give the client time to read before the close, so that reads and eof stay apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shutdown(fd, SHUT_WR);
  }

  std::vector<std::string> chunks_;
  std::mutex mutex_;
  std::string request_;
  test_support::LoopbackServer server_;  // last: stopped before the members it uses
};

// Runs open_tunnel on a TCP connection to port; nullopt when it did not finish in 10 seconds.
std::optional<tl::expected<void, std::string>> run_open_tunnel(
    std::uint16_t port, std::string host, std::uint16_t target_port,
    std::optional<std::string> credentials) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  std::optional<tl::expected<void, std::string>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome =
            co_await open_tunnel(socket, std::move(host), target_port, std::move(credentials));
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  return outcome;
}

TEST(OpenTunnel, AnswersOfStandInProxies) {
  std::string filler = "HTTP/1.1 200 OK\r\n";
  while (filler.size() < kTunnelBufferSize + 500) filler += "X-Filler: aaaaaaaaaaaaaaaa\r\n";
  const struct {
    std::string name;
    std::vector<std::string> chunks;
    std::string failure;  // "" for an open tunnel
  } cases[] = {
      {"200 in one read", {"HTTP/1.1 200 Connection established\r\n\r\n"}, ""},
      {"200 in two reads", {"HTTP/1.1 200 Connection established\r\n", "\r\n"}, ""},
      {"200 with headers in two reads", {"HTTP/1.1 200 OK\r\nVia: 1.1 x\r\n", "\r\n"}, ""},
      {"fewer than 12 bytes",
       {"HTTP/1.1 20", "0 OK\r\n\r\n"},
       std::string(kTunnelUnsuccessfulText)},
      {"headers too long", {filler}, std::string(kTunnelHeadersTooLongText)},
      {"close without answer", {}, std::string(kTunnelEofText)},
      {"close after the status line", {"HTTP/1.1 200 OK\r\n"}, std::string(kTunnelEofText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInProxy proxy(c.chunks);
    const auto outcome = run_open_tunnel(proxy.port(), "api.telegram.org", 443, std::nullopt);
    ASSERT_TRUE(outcome.has_value()) << "open_tunnel did not finish";
    if (c.failure.empty()) {
      EXPECT_TRUE(outcome->has_value()) << outcome->error();
    } else {
      ASSERT_FALSE(outcome->has_value());
      EXPECT_EQ(outcome->error(), c.failure);
    }
    EXPECT_EQ(proxy.request(),
              "CONNECT api.telegram.org:443 HTTP/1.1\r\nHost: api.telegram.org:443\r\n\r\n");
  }
}

TEST(OpenTunnel, SendsCredentialsButNeverPutsThemInAFailure) {
  const std::optional<ProxyEntry> entry =
      proxy_entry_from_value("http://user:s%20cret@127.0.0.1:1");
  ASSERT_TRUE(entry && entry->credentials);
  StandInProxy proxy(
      {"HTTP/1.1 407 Proxy Authentication Required\r\n"
       "Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n"});
  const auto outcome = run_open_tunnel(proxy.port(), "[::1]", 8443, entry->credentials);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error(), "proxy authentication required");
  EXPECT_EQ(outcome->error().find("dXNlcjpzIGNyZXQ="), std::string::npos);
  EXPECT_EQ(outcome->error().find("cret"), std::string::npos);
  // "user:s cret"
  EXPECT_EQ(proxy.request(),
            "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"
            "Proxy-Authorization: Basic dXNlcjpzIGNyZXQ=\r\n\r\n");
}

TEST(OpenTunnel, WorksOverATlsConnectionToTheProxy) {
  test_support::TempDir dir;
  test_support::TestCa ca(dir.path());
  std::string received;
  std::mutex mutex;
  test_support::TlsLoopbackServer proxy(ca.issue("proxy", {{"proxy.test"}, {}}), [&](SSL* ssl) {
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int count = SSL_read(ssl, buffer, sizeof buffer);
      if (count <= 0) return;
      head.append(buffer, static_cast<std::size_t>(count));
    }
    {
      std::lock_guard lock(mutex);
      received = head;
    }
    const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    SSL_read(ssl, buffer, sizeof buffer);  // until the client closes
  });

  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.load_verify_file(ca.cert_path());
  context.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
  SSL_set_tlsext_host_name(stream.native_handle(), "proxy.test");
  SSL_set1_host(stream.native_handle(), "proxy.test");
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), proxy.port()});
  std::optional<tl::expected<void, std::string>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        outcome = co_await open_tunnel(stream, "api.telegram.org", 443, std::nullopt);
        stream.next_layer().close();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value()) << outcome->error();
  (void)proxy.wait_for_sessions(1);
  std::lock_guard lock(mutex);
  EXPECT_EQ(received,
            "CONNECT api.telegram.org:443 HTTP/1.1\r\nHost: api.telegram.org:443\r\n\r\n");
}

}  // namespace
}  // namespace quorvel::notify
