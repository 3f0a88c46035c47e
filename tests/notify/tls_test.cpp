#include "notify/tls.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include "cert_env.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace quorvel::notify {
namespace {

namespace asio = boost::asio;
using test_support::LeafFiles;
using test_support::TempDir;
using test_support::TestCa;
using test_support::TlsLoopbackServer;

// The search and the library's initialisation run once per process, at the first context. The
// check runs in a freshly started copy of this test program, so that no earlier test of this
// process has made a context yet.
TEST(CreateTlsContext, SearchesForCertificatesOnlyOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string file = dir.file("bundle.pem");
  test_support::write_file(file, "");
  EXPECT_EXIT(
      {
        setenv("SSL_CERT_FILE", file.c_str(), 1);
        setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
        bool ok = create_tls_context().has_value() && env_value("SSL_CERT_FILE") == file &&
                  env_value("SSL_CERT_DIR") == dir.path();
        // A second search would replace a missing file and fill the unset folder.
        setenv("SSL_CERT_FILE", "/nonexistent/bundle.pem", 1);
        unsetenv("SSL_CERT_DIR");
        ok = ok && create_tls_context().has_value() &&
             env_value("SSL_CERT_FILE") == "/nonexistent/bundle.pem" &&
             !env_value("SSL_CERT_DIR").has_value();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CreateTlsContext, FixedSettings) {
  ScopedEnv env;
  const auto context = create_tls_context();
  ASSERT_TRUE(context.has_value()) << context.error().text;
  SSL_CTX* ctx = context->get();
  EXPECT_EQ(SSL_CTX_get_options(ctx) & 0x82020054, 0x82020054u);
  EXPECT_EQ(SSL_CTX_get_options(ctx) & SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS, 0u);
  EXPECT_EQ(SSL_CTX_get_mode(ctx) & 0x17, 0x17);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), 0);
}

// Handshakes against a loopback server whose certificate comes from a CA made for this suite.
// SSL_CERT_FILE names that CA (and SSL_CERT_DIR an empty folder) before each context is made:
// the default locations are read from the environment at every context.
class TlsHandshake : public ::testing::Test {
 protected:
  struct Outcome {
    bool connected = false;
    std::string failure;      // tls_failure_text after a failed handshake
    std::string server_name;  // what the server received as server name
  };

  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ca_ = new TestCa(dir_->path());
    std::filesystem::create_directories(dir_->file("no-certs"));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }
  void SetUp() override {
    ScopedEnv::assign("SSL_CERT_FILE", ca_->cert_path());
    ScopedEnv::assign("SSL_CERT_DIR", dir_->file("no-certs"));
  }

  static LeafFiles leaf(
      const std::string& stem, test_support::LeafNames names,
      test_support::LeafValidity validity = test_support::LeafValidity::kCurrent) {
    return ca_->issue(stem, names, validity);
  }

  // A blocking handshake over a blocking socket to a server with leaf, prepared for host.
  static Outcome handshake(const LeafFiles& files, const std::string& host) {
    Outcome outcome;
    TlsLoopbackServer server(files);
    const auto context = create_tls_context();
    if (!context) {
      outcome.failure = "context: " + context.error().text;
      return outcome;
    }
    auto ssl = prepare_tls_connection(context->get(), host);
    if (!ssl) {
      outcome.failure = "prepare: " + ssl.error().text;
      return outcome;
    }
    UniqueFd fd = test_support::connect_to_loopback(server.port());
    SSL_set_fd(ssl->get(), fd.get());
    ERR_clear_error();
    outcome.connected = SSL_connect(ssl->get()) == 1;
    if (!outcome.connected) outcome.failure = tls_failure_text(ssl->get());
    ssl->reset();
    fd.reset();
    const auto sessions = server.wait_for_sessions(1);
    if (!sessions.empty()) outcome.server_name = sessions[0].server_name;
    return outcome;
  }

  ScopedEnv env_;
  static TempDir* dir_;
  static TestCa* ca_;
};

TempDir* TlsHandshake::dir_ = nullptr;
TestCa* TlsHandshake::ca_ = nullptr;

TEST_F(TlsHandshake, CertificateChecks) {
  const struct {
    std::string name;
    test_support::LeafNames names;
    std::string host;
    std::string failure;  // "" when the handshake succeeds
    test_support::LeafValidity validity = test_support::LeafValidity::kCurrent;
  } cases[] = {
      {"matching name", {{"api.example.test"}, {}}, "api.example.test", ""},
      {"one of several names",
       {{"x.example.test", "api.example.test"}, {}},
       "api.example.test",
       ""},
      {"whole-label wildcard", {{"*.example.test"}, {}}, "api.example.test", ""},
      {"another name",
       {{"other.example.test"}, {}},
       "api.example.test",
       "certificate verify failed (hostname mismatch)"},
      {"partial wildcard",
       {{"a*.example.test"}, {}},
       "api.example.test",
       "certificate verify failed (hostname mismatch)"},
      {"wildcard one level only",
       {{"*.example.test"}, {}},
       "a.b.example.test",
       "certificate verify failed (hostname mismatch)"},
      {"IPv4 literal against an IP entry", {{}, {"127.0.0.1"}}, "127.0.0.1", ""},
      {"IPv4 literal against another IP",
       {{}, {"127.0.0.2"}},
       "127.0.0.1",
       "certificate verify failed (IP address mismatch)"},
      {"IPv4 literal only written as a DNS name",
       {{"127.0.0.1"}, {}},
       "127.0.0.1",
       "certificate verify failed (IP address mismatch)"},
      {"IPv6 literal against an IP entry", {{}, {"::1"}}, "::1", ""},
      {"IPv6 literal in another form", {{}, {"0:0:0:0:0:0:0:1"}}, "::1", ""},
      {"name against an IP-only certificate",
       {{}, {"127.0.0.1"}},
       "localhost",
       "certificate verify failed (hostname mismatch)"},
      {"expired",
       {{"api.example.test"}, {}},
       "api.example.test",
       "certificate verify failed (certificate has expired)",
       test_support::LeafValidity::kExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = handshake(leaf("leaf", c.names, c.validity), c.host);
    EXPECT_EQ(outcome.connected, c.failure.empty());
    EXPECT_EQ(outcome.failure, c.failure);
    if (outcome.connected) {
      // The server name goes out for every host, IP literals included.
      EXPECT_EQ(outcome.server_name, c.host);
    }
  }
}

TEST_F(TlsHandshake, CertificateOfAnotherAuthorityIsRefused) {
  TempDir other_dir;
  TestCa other(other_dir.path(), "other-ca", "another CA");
  const Outcome outcome =
      handshake(other.issue("leaf", {{"api.example.test"}, {}}), "api.example.test");
  EXPECT_FALSE(outcome.connected);
  EXPECT_EQ(outcome.failure, "certificate verify failed (unable to get local issuer certificate)");
}

TEST_F(TlsHandshake, ServerThatIsNotTlsGivesTheLibrarysReason) {
  test_support::LoopbackServer server([](int fd) {
    (void)test_support::read_head(fd, 1);
    test_support::send_all(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
  });
  const auto context = create_tls_context();
  ASSERT_TRUE(context.has_value());
  auto ssl = prepare_tls_connection(context->get(), "api.example.test");
  ASSERT_TRUE(ssl.has_value());
  UniqueFd fd = test_support::connect_to_loopback(server.port());
  SSL_set_fd(ssl->get(), fd.get());
  ERR_clear_error();
  EXPECT_NE(SSL_connect(ssl->get()), 1);
  EXPECT_EQ(tls_failure_text(ssl->get()), "wrong version number");
}

TEST_F(TlsHandshake, PrepareRefusesAnEmptyHost) {
  const auto context = create_tls_context();
  ASSERT_TRUE(context.has_value());
  const auto ssl = prepare_tls_connection(context->get(), "");
  ASSERT_FALSE(ssl.has_value());
  EXPECT_EQ(ssl.error().text, "ssl3 ext invalid servername");
  const auto long_name = prepare_tls_connection(context->get(), std::string(256, 'a'));
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(long_name.error().text, "ssl3 ext invalid servername");
}

// The HTTPS client hands the prepared object to an asynchronous stream that drives the
// handshake through memory buffers on its event loop.
TEST_F(TlsHandshake, PreparedObjectDrivesAnAsynchronousStream) {
  const struct {
    std::string host;
    std::string failure;
  } cases[] = {
      {"api.example.test", ""},
      {"other.example.test", "certificate verify failed (hostname mismatch)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TlsLoopbackServer server(leaf("leaf", {{"api.example.test"}, {}}));
    const auto context = create_tls_context();
    ASSERT_TRUE(context.has_value());
    auto ssl = prepare_tls_connection(context->get(), c.host);
    ASSERT_TRUE(ssl.has_value());

    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), ssl->release());
    std::optional<std::string> failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                         asio::as_tuple(asio::use_awaitable));
          const unsigned long first = error.category() == asio::error::get_ssl_category()
                                          ? static_cast<unsigned int>(error.value())
                                          : 0;
          failure = error ? tls_failure_text(stream.native_handle(), first) : "";
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(failure.has_value()) << "the handshake did not finish";
    EXPECT_EQ(*failure, c.failure);
    if (c.failure.empty()) {
      const auto sessions = server.wait_for_sessions(1);
      ASSERT_EQ(sessions.size(), 1u);
      EXPECT_EQ(sessions[0].server_name, "api.example.test");
    }
    stream.next_layer().close();
  }
}

TEST(TlsFailureText, EmptyWithoutErrors) {
  ERR_clear_error();
  EXPECT_EQ(tls_failure_text(nullptr), "");
}

}  // namespace
}  // namespace quorvel::notify
