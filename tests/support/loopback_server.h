#pragma once

// Stand-in servers on 127.0.0.1 for tests: a plain TCP acceptor that hands each connection to a
// handler, and a TLS acceptor on top of it. Each runs one thread of its own, serves connections
// one at a time, and is stopped and joined by its destructor. Accepted sockets are blocking,
// with 5-second send and receive time limits so that no handler can hang a test. Making a
// server sets SIGPIPE to be ignored in the test process.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "core/unique_fd.h"
#include "support/test_ca.h"

namespace quorvel::test_support {

// A blocking TCP connection to 127.0.0.1:port with 5-second time limits; throws on failure.
[[nodiscard]] UniqueFd connect_to_loopback(std::uint16_t port);

// Writes all of data to a blocking socket; false on failure.
bool send_all(int fd, std::string_view data);

// Copies bytes both ways between the sockets a and b until one side closes or nothing moves for
// idle_limit.
void relay(int a, int b, std::chrono::milliseconds idle_limit);

// Reads from fd until the bytes end with "\r\n\r\n", the peer closes, a read fails or max_bytes
// have come; returns what came.
[[nodiscard]] std::string read_head(int fd, std::size_t max_bytes = 65536);

class LoopbackServer {
 public:
  // Called on the server thread for each accepted connection; the socket is closed after it
  // returns.
  using Handler = std::function<void(int fd)>;

  // Listens on 127.0.0.1 at an ephemeral port; throws on failure.
  explicit LoopbackServer(Handler handler);
  // Not copyable: the thread holds this object's address.
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  // Stops accepting and joins the thread (after the running handler returns).
  ~LoopbackServer();

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void run();

  Handler handler_;
  UniqueFd listener_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// What the TLS server saw of one connection.
struct TlsSession {
  bool handshake_ok = false;
  std::string server_name;  // the client's server name indication, "" when none
  std::string failure;      // the library's error text when the handshake failed
};

class TlsLoopbackServer {
 public:
  // Called on the server thread after each successful handshake; the server then shuts the
  // connection down. The default does nothing.
  using SessionHandler = std::function<void(SSL* ssl)>;

  // Serves the certificate and key of leaf (TLS 1.2 and up); throws on failure.
  explicit TlsLoopbackServer(const LeafFiles& leaf, SessionHandler on_session = {});
  TlsLoopbackServer(const TlsLoopbackServer&) = delete;
  TlsLoopbackServer& operator=(const TlsLoopbackServer&) = delete;
  ~TlsLoopbackServer();

  [[nodiscard]] std::uint16_t port() const { return server_->port(); }

  // Waits up to timeout until count connections have been handled; returns the sessions seen.
  [[nodiscard]] std::vector<TlsSession> wait_for_sessions(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void serve(int fd);

  SSL_CTX* context_ = nullptr;
  SessionHandler on_session_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TlsSession> sessions_;
  std::unique_ptr<LoopbackServer> server_;  // last: stopped first
};

}  // namespace quorvel::test_support
