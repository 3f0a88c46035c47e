/*
 * Gives the tests small blocking-socket helpers and two servers on 127.0.0.1. LoopbackServer
 * accepts connections on its own thread and hands each to a handler, one at a time.
 * TlsLoopbackServer builds on it: it runs a TLS handshake on each connection and records a
 * TlsSession for it. It then wakes anyone in wait_for_sessions. A self-pipe lets the destructor
 * stop the accept loop, and the order in which members are built and torn down keeps the thread
 * off freed state.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <openssl/err.h>

namespace quorvel::test_support {
namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Both limits are set, so a peer that stops reading or writing makes the call fail after 5 seconds
// instead of blocking the test.
void set_time_limits(int fd) {
  timeval limit{};
  limit.tv_sec = 5;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::string drain_errors() {
  std::string text;
  char buffer[256];
  // ERR_get_error pops the oldest queued code and returns 0 once the queue is empty, so this joins
  // every pending error with "; " and leaves the queue empty.
  while (unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

}  // namespace

UniqueFd connect_to_loopback(std::uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw_errno("socket");
  set_time_limits(fd.get());
  const sockaddr_in address = loopback_address(port);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw_errno("connect");
  }
  return fd;
}

// MSG_NOSIGNAL avoids SIGPIPE on a closed peer. A zero or failed send other than EINTR ends the
// loop with false, and a short send resends the rest.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void relay(int a, int b, std::chrono::milliseconds idle_limit) {
  char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // A poll timeout (0) or error ends the relay, so idle_limit bounds how long a quiet tunnel is
    // kept.
    if (::poll(fds, 2, static_cast<int>(idle_limit.count())) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are read too, so a closed side is seen as recv returning 0 or failing,
      // which ends the relay.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      if (!send_all(fds[1 - i].fd, {buffer, static_cast<std::size_t>(n)})) return;
    }
  }
}

std::string read_head(int fd, std::size_t max_bytes) {
  std::string received;
  char buffer[4096];
  // The loop stops once what has been read ends with a blank line, or once max_bytes have come.
  // Each read is capped at the remaining room, so the result never exceeds max_bytes.
  while (received.size() < max_bytes &&
         !(received.size() >= 4 && received.compare(received.size() - 4, 4, "\r\n\r\n") == 0)) {
    const ssize_t count = recv(fd, buffer, std::min(sizeof buffer, max_bytes - received.size()), 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    received.append(buffer, static_cast<std::size_t>(count));
  }
  return received;
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  // A peer that goes away mid-write must give EPIPE, not end the test process (the program
  // itself ignores SIGPIPE at start-up too).
  signal(SIGPIPE, SIG_IGN);
  // Binding port 0 lets the kernel pick a free port, which getsockname then reports.
  listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) throw_errno("socket");
  const sockaddr_in address = loopback_address(0);
  if (bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw_errno("bind");
  }
  if (listen(listener_.get(), 16) != 0) throw_errno("listen");
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    throw_errno("getsockname");
  }
  port_ = ntohs(bound.sin_port);
  // The self-pipe gives the destructor a way to wake the poll in run; the thread starts last, so
  // every member it reads is already set.
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw_errno("pipe2");
  stop_read_.reset(pipe_fds[0]);
  stop_write_.reset(pipe_fds[1]);
  thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
  const char byte = 0;
  (void)!write(stop_write_.get(), &byte, 1);
  if (thread_.joinable()) thread_.join();
}

void LoopbackServer::run() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop request is checked before accept, so a connection still pending when stopping is
    // never handed to the handler.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // The UniqueFd closes the socket when this iteration ends, after the handler has returned.
    UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    set_time_limits(connection.get());
    if (handler_) handler_(connection.get());
  }
}

TlsLoopbackServer::TlsLoopbackServer(const LeafFiles& leaf, SessionHandler on_session)
    : on_session_(std::move(on_session)) {
  context_ = SSL_CTX_new(TLS_server_method());
  if (context_ == nullptr ||
      SSL_CTX_use_certificate_chain_file(context_, leaf.cert_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_, leaf.key_path.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION) != 1) {
    const std::string text = drain_errors();
    SSL_CTX_free(context_);
    throw std::runtime_error("cannot make the server context: " + text);
  }
  // The server is made only after the context is complete, so serve never sees a null context.
  server_ = std::make_unique<LoopbackServer>([this](int fd) { serve(fd); });
}

TlsLoopbackServer::~TlsLoopbackServer() {
  // The thread is joined before the context is freed, since serve uses context_.
  server_.reset();
  SSL_CTX_free(context_);
}

void TlsLoopbackServer::serve(int fd) {
  TlsSession session;
  SSL* ssl = SSL_new(context_);
  if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1) {
    // The queue is cleared first, so a failure text holds only this handshake's errors.
    ERR_clear_error();
    if (SSL_accept(ssl) == 1) {
      session.handshake_ok = true;
      if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
        session.server_name = name;
      }
      if (on_session_) on_session_(ssl);
      SSL_shutdown(ssl);
    } else {
      session.failure = drain_errors();
    }
  } else {
    session.failure = drain_errors();
  }
  // A session is recorded for every accepted connection, failed ones included, so
  // wait_for_sessions counts connections and not successes.
  SSL_free(ssl);
  ERR_clear_error();
  {
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(session));
  }
  changed_.notify_all();
}

std::vector<TlsSession> TlsLoopbackServer::wait_for_sessions(std::size_t count,
                                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // After the timeout the sessions seen so far are returned, possibly fewer than count; callers
  // compare the size.
  changed_.wait_for(lock, timeout, [&] { return sessions_.size() >= count; });
  return sessions_;
}

}  // namespace quorvel::test_support
