#include "notify/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "notify/support/loopback_server.h"
#include "notify/support/test_ca.h"

namespace quorvel::notify {
namespace {

using test_support::TempDir;
using test_support::TestCa;
using test_support::TlsLoopbackServer;

TEST(TestSupport, LoopbackHandshakeWithTestCa) {
  TempDir dir;
  TestCa ca(dir.path());
  TlsLoopbackServer server(ca.issue("leaf", {{"a.example.test"}, {"127.0.0.1"}}));
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(SSL_CTX_load_verify_locations(client, ca.cert_path().c_str(), nullptr), 1);
  SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(client);
  SSL_set_tlsext_host_name(ssl, "a.example.test");
  SSL_set1_host(ssl, "a.example.test");
  UniqueFd fd = test_support::connect_to_loopback(server.port());
  SSL_set_fd(ssl, fd.get());
  EXPECT_EQ(SSL_connect(ssl), 1);
  SSL_free(ssl);
  SSL_CTX_free(client);
  fd.reset();
  auto sessions = server.wait_for_sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].handshake_ok) << sessions[0].failure;
  EXPECT_EQ(sessions[0].server_name, "a.example.test");
}

}  // namespace
}  // namespace quorvel::notify
