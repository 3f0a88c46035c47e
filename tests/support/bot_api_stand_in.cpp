/*
 * Runs a scripted HTTPS server on one background thread. The constructor builds the TLS context,
 * the listening socket and a stop pipe, then starts run(), which polls both and hands each
 * accepted connection to serve() in turn. serve() handshakes, reads one request up to its head
 * plus content-length, passes the bytes to record() and answers as options_.script.reply says,
 * using next_reply() for status and redirect replies. The requests, counters, current connection
 * and stop flag are shared with the test thread under mutex_, and changed_ wakes
 * wait_for_requests() after each record().
 */
#include "support/bot_api_stand_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace quorvel::test_support {

namespace {

// The most room that a request's content-length gets before its body has come.
constexpr std::size_t kLargestRoom = std::size_t{1} << 30;

// Wraps the current errno in a std::system_error whose message is the given description.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// context_ is held as void* so that the header needs no OpenSSL types; this gives it back its
// type.
SSL_CTX* as_context(void* context) { return static_cast<SSL_CTX*>(context); }

std::optional<unsigned> parse_unsigned(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only text that is all digits and fits in unsigned passes: "12" gives 12, while "", "12a",
  // "-1", "+1" and values past the unsigned range give nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Each byte goes through unsigned char so that bytes above 127 never reach tolower as negative
  // values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The content-length of a request head, 0 when it has none.
std::size_t content_length(std::string_view head) {
  const std::string folded = lower(head);
  // The search runs on a lowered copy so any casing of the name matches, and its leading CRLF ties
  // a match to the start of a header line, never to the request line.
  const std::size_t at = folded.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  std::size_t start = at + std::strlen("\r\ncontent-length:");
  while (start < folded.size() && folded[start] == ' ') ++start;
  std::size_t end = start;
  while (end < folded.size() && std::isdigit(static_cast<unsigned char>(folded[end]))) ++end;
  // Only the leading digits count: "content-length: 12abc" gives 12, and a value with no digits or
  // too large for unsigned gives 0.
  return parse_unsigned(std::string_view(folded).substr(start, end - start)).value_or(0);
}

// Any status not listed still gets a well-formed status line, with the word "Status" as its
// phrase.
const char* reason_phrase(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string reply_text(unsigned status, std::string_view extra_headers) {
  // Only 200 gets the success body; for 401 the body is {"ok":false,"error_code":401}, 29 bytes,
  // so the header reads content-length: 29. extra_headers goes in as it stands, so each of its
  // lines must end in CRLF.
  const std::string body = status == 200
                               ? R"({"ok":true,"result":{}})"
                               : R"({"ok":false,"error_code":)" + std::to_string(status) + "}";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
         "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra_headers) + "connection: close\r\n\r\n" + body;
}

bool ssl_write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    // Any write that returns 0 or less ends the loop with false and leaves the rest unsent.
    const int written = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (written <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void append_to_file(const std::string& path, std::string_view bytes) {
  // O_APPEND puts each request after those already in the file; a failed open or write drops the
  // rest silently, so recording never stops the serving.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The head of the reply, a byte per write, then its body. Each byte leaves in a TLS record and a
// TCP segment of its own.
void send_slowly(SSL* ssl, int fd, std::string_view reply) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::size_t head_end = reply.find("\r\n\r\n") + 4;
  for (std::size_t i = 0; i < head_end; ++i) {
    if (!ssl_write_all(ssl, reply.substr(i, 1))) return;
    // With a 2 ms pause after each byte, a 100-byte head takes at least 200 ms to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ssl_write_all(ssl, reply.substr(head_end));
}

// Holds the connection until the client goes away or the stand-in stops.
void hold_connection(SSL* ssl) {
  char buffer[4096];
  // Reading stops when SSL_read returns 0 or less, as it does once the client closes or the
  // destructor's shutdown cuts the socket.
  while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
  }
}

// Reads the client's first TLS record (the ClientHello) as raw bytes, without answering it.
void read_client_hello(int fd) {
  std::string received;
  char buffer[4096];
  std::size_t wanted = 5;  // the record header, which holds the record's length
  while (received.size() < wanted) {
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    received.append(buffer, static_cast<std::size_t>(count));
    if (received.size() >= 5) {
      // Bytes 3 and 4 of a TLS record header hold the big-endian payload length, so header bytes
      // 0x02 0x00 set wanted to 5 + 512; bytes past the record that come in the same recv are read
      // and discarded.
      wanted = 5 + ((static_cast<unsigned char>(received[3]) << 8) |
                    static_cast<unsigned char>(received[4]));
    }
  }
}

}  // namespace

std::optional<StandInScript> parse_stand_in_script(std::string_view word) {
  StandInScript script;
  // The fixed words are matched exactly first; anything else falls through to the redirect and
  // status forms below.
  const std::pair<std::string_view, StandInReply> modes[] = {
      {"never", StandInReply::kNever},
      {"head-only", StandInReply::kHeadOnly},
      {"slow-head", StandInReply::kSlowHead},
      {"huge-head", StandInReply::kHugeHead},
      {"reset-in-handshake", StandInReply::kResetInHandshake},
  };
  for (const auto& [name, reply] : modes) {
    if (word == name) {
      script.reply = reply;
      return script;
    }
  }
  // "redirect:2:307" gives two redirects with status 307, and "redirect:2" keeps the default 302;
  // "redirect:x" and "redirect:2:200" give nullopt.
  if (word.starts_with("redirect:")) {
    word.remove_prefix(std::strlen("redirect:"));
    const std::size_t colon = word.find(':');
    // With no second colon, substr(0, npos) takes the whole rest as the count.
    const auto count = parse_unsigned(word.substr(0, colon));
    if (!count) return std::nullopt;
    script.redirects = *count;
    if (colon != std::string_view::npos) {
      const auto status = parse_unsigned(word.substr(colon + 1));
      if (!status || *status < 300 || *status > 399) return std::nullopt;
      script.redirect_status = *status;
    }
    return script;
  }
  const auto status = parse_unsigned(word);
  // A bare word must be a status from 100 to 599: "401" passes, while "600" or "ok" give nullopt.
  if (!status || *status < 100 || *status > 599) return std::nullopt;
  script.status = *status;
  return script;
}

std::vector<std::string> split_requests(std::string_view bytes) {
  std::vector<std::string> requests;
  while (!bytes.empty()) {
    const std::size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
      // A trailing piece without a complete head is kept as one last entry, unchanged.
      requests.emplace_back(bytes);
      break;
    }
    const std::size_t total =
        std::min(bytes.size(), head_end + 4 + content_length(bytes.substr(0, head_end + 2)));
    requests.emplace_back(bytes.substr(0, total));
    bytes.remove_prefix(total);
  }
  return requests;
}

BotApiStandIn::BotApiStandIn(StandInOptions options) : options_(std::move(options)) {
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) throw std::runtime_error("SSL_CTX_new failed");
  context_ = context;
  if (options_.tls_1_0_only) {
    // Level 0: the library refuses TLS 1.0's signatures and ciphers at any higher level.
    SSL_CTX_set_security_level(context, 0);
    // Equal minimum and maximum pin the protocol to TLS 1.0 alone.
    SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_VERSION);
  } else {
    // With no maximum set, TLS 1.2 and every newer version the library offers are accepted.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  }
  if (SSL_CTX_use_certificate_chain_file(context, options_.cert_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, options_.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Each failure path frees the context itself, because the destructor does not run for a
    // constructor that throws.
    SSL_CTX_free(context);
    throw std::runtime_error("cannot load the stand-in's certificate or key");
  }

  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  // The literal is tried as IPv4, then as IPv6, in the same storage; the first form inet_pton
  // accepts sets the family, the port in network order and the length that bind needs.
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      inet_pton(AF_INET, options_.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(options_.port);
    length = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
             inet_pton(AF_INET6, options_.address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(options_.port);
    length = sizeof *v6;
  } else {
    SSL_CTX_free(context);
    throw std::runtime_error("not an IP address: " + options_.address);
  }
  listener_.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  // SO_REUSEADDR lets a fixed port be bound again while an earlier socket on it still lingers in
  // TIME_WAIT.
  if (!listener_ || ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(listener_.get(), 16) != 0) {
    SSL_CTX_free(context);
    throw_errno("listen on " + options_.address);
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length);
  port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    SSL_CTX_free(context);
    throw_errno("pipe2");
  }
  // A byte written to the write end wakes run()'s poll on the read end, which is how the
  // destructor stops the thread.
  stop_read_.reset(pipe_fds[0]);
  stop_write_.reset(pipe_fds[1]);
  // The thread starts last, once every member that run() uses has been set.
  thread_ = std::thread([this] { run(); });
}

BotApiStandIn::~BotApiStandIn() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Done under the lock, because run() clears current_fd_ under the same lock before the
    // connection's descriptor is closed, so the number cannot be reused in between; shutdown makes
    // a blocked SSL_read or SSL_write in serve() fail.
    if (current_fd_ >= 0) ::shutdown(current_fd_, SHUT_RDWR);
  }
  // If run() is in poll, the byte wakes it; if it is serving, the stopping_ check after serve()
  // ends it. The write's result is not needed either way.
  [[maybe_unused]] const ssize_t written = ::write(stop_write_.get(), "x", 1);
  thread_.join();
  // Freed only after the join, when no serve() can still use it.
  SSL_CTX_free(as_context(context_));
}

std::vector<std::string> BotApiStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> BotApiStandIn::wait_for_requests(std::size_t count,
                                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups; on timeout the requests received so far are
  // returned, so the caller must check how many came.
  changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  return requests_;
}

std::size_t BotApiStandIn::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t BotApiStandIn::reply_bytes_sent() const {
  std::lock_guard lock(mutex_);
  return reply_bytes_sent_;
}

void BotApiStandIn::run() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop pipe is checked first, so stopping wins even when a connection is also waiting to
    // be accepted.
    if (fds[1].revents != 0) return;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    {
      std::lock_guard lock(mutex_);
      // A connection accepted while the destructor runs is never served; UniqueFd closes it on
      // return.
      if (stopping_) return;
      current_fd_ = connection.get();
      ++connections_;
    }
    // serve() runs on this thread, so connections are handled one after another while the next
    // client waits in the backlog.
    serve(connection.get());
    {
      std::lock_guard lock(mutex_);
      current_fd_ = -1;
      if (stopping_) return;
    }
  }
}

void BotApiStandIn::record(std::string request) {
  // The file is appended outside the lock, and notify_all comes after the unlock so woken waiters
  // do not block on mutex_ again at once.
  if (!options_.record_path.empty()) append_to_file(options_.record_path, request);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();
}

std::string BotApiStandIn::next_reply() {
  std::size_t served = 0;
  {
    std::lock_guard lock(mutex_);
    // Every recorded request counts, incomplete ones included, so the first request gets served =
    // 1.
    served = requests_.size();  // counts the request just recorded
  }
  const StandInScript& script = options_.script;
  // With redirects = 2, requests 1 and 2 are sent to /redirected/1 and /redirected/2, and request
  // 3 gets the scripted reply.
  if (served <= script.redirects) {
    std::string location = script.redirect_location.empty()
                               ? "/redirected/" + std::to_string(served)
                               : script.redirect_location;
    if (const std::size_t at = location.find("{port}"); at != std::string::npos) {
      location.replace(at, std::strlen("{port}"), std::to_string(port_));
    }
    return script.interim + reply_text(script.redirect_status, "location: " + location + "\r\n");
  }
  // kBytes sends the scripted bytes with no framing added, so they carry their own head and any
  // length.
  if (script.reply == StandInReply::kBytes) return script.interim + script.reply_bytes;
  return script.interim + reply_text(script.status, "");
}

// Writes a 200 head holding kHugeHeadBytes of header lines until the client stops taking them,
// counting what it took. A small send buffer keeps the kernel from absorbing the whole of it.
void BotApiStandIn::send_huge_head(int fd, void* ssl_handle) {
  SSL* ssl = static_cast<SSL*>(ssl_handle);
  // Capping the send buffer at 16384 bytes keeps most of the mebibyte out of the kernel until the
  // client reads it.
  const int buffer_size = 16384;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  // The count grows only after a whole piece has been written, so a piece cut off partway is not
  // counted.
  const auto sent = [&](std::string_view bytes) {
    if (!ssl_write_all(ssl, bytes)) return false;
    std::lock_guard lock(mutex_);
    reply_bytes_sent_ += bytes.size();
    return true;
  };
  if (!sent("HTTP/1.1 200 OK\r\n")) return;
  // Each line is exactly 1024 bytes: "x-filler: " is 10, then 1012 letters and the 2-byte CRLF, so
  // 1024 lines make kHugeHeadBytes.
  const std::string line = "x-filler: " + std::string(1024 - 12, 'a') + "\r\n";
  for (std::size_t written = 0; written < kHugeHeadBytes; written += line.size()) {
    if (!sent(line)) return;
  }
  // The last piece ends the head and carries the 2-byte body "{}".
  sent("content-length: 2\r\n\r\n{}");
}

void BotApiStandIn::serve(int fd) {
  if (options_.script.reply == StandInReply::kResetInHandshake) {
    // No TLS object is made in this mode; the ClientHello is read from the raw socket.
    read_client_hello(fd);
    // Closed by the caller with a zero linger time: the client sees a reset, not an end.
    const linger abort_on_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    return;
  }
  SSL* ssl = SSL_new(as_context(context_));
  if (ssl == nullptr) return;
  SSL_set_fd(ssl, fd);
  // A failed handshake still counts as a connection but records no request.
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  std::string received;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  std::size_t wanted = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = received.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // A head ending at offset 100 with content-length 50 gives wanted = 100 + 4 + 50 = 154.
        wanted = head_end + 4 + content_length(std::string_view(received).substr(0, head_end + 2));
        // Room for the whole request at once (a body of a hundred megabytes is then copied
        // once, not at every doubling), within reason for a length the client merely claims.
        received.reserve(std::min<std::size_t>(wanted, kLargestRoom));
      }
    }
    // Bytes past wanted that came in the same read stay in received and are recorded with the
    // request.
    if (head_end != std::string::npos && received.size() >= wanted) break;
    const int count = SSL_read(ssl, buffer, sizeof buffer);
    // A close or error from the client ends the reading; whatever came is still recorded below.
    if (count <= 0) break;
    received.append(buffer, static_cast<std::size_t>(count));
  }
  // Only a request with its whole head and body gets an answer; an incomplete one is recorded and
  // left unanswered.
  const bool complete = head_end != std::string::npos && received.size() >= wanted;
  if (!received.empty()) record(std::move(received));
  if (complete) {
    switch (options_.script.reply) {
      case StandInReply::kStatus:
        ssl_write_all(ssl, next_reply());
        // SSL_shutdown sends close_notify before run() closes the socket, so the client sees a
        // clean TLS end after the reply.
        SSL_shutdown(ssl);
        break;
      case StandInReply::kSlowHead:
        send_slowly(ssl, fd, next_reply());
        SSL_shutdown(ssl);
        break;
      case StandInReply::kHugeHead:
        send_huge_head(fd, ssl);
        break;
      case StandInReply::kResetInHandshake:
        // Never reached, since serve() returns for this mode before any TLS is set up.
        break;
      case StandInReply::kHeadOnly:
        // The head claims a 1000000-byte body, but only the 6 bytes {"ok": follow before the
        // connection is held open.
        ssl_write_all(ssl,
                      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                      "content-length: 1000000\r\n\r\n{\"ok\":");
        hold_connection(ssl);
        break;
      case StandInReply::kBytes:
        ssl_write_all(ssl, next_reply());
        hold_connection(ssl);
        break;
      case StandInReply::kNever:
        hold_connection(ssl);
        break;
    }
  }
  // Clears this thread's OpenSSL error queue so that errors from this connection do not surface on
  // the next.
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace quorvel::test_support
