// proxy_stand_in: a stand-in HTTP proxy on 127.0.0.1 for the end-to-end tests. It serves one
// connection at a time, appends every request head it reads to the record file, prints
// "listening on PORT" once it accepts connections, and ends by itself: after --lifetime seconds
// (60 by default), or when the process that started it ends.
//
//   proxy_stand_in --port N --mode MODE [--record FILE] [--lifetime SECONDS]
//                  [--cert FILE --key FILE] [--location URL]
//
// Modes, for each CONNECT request:
//   tunnel        answers 200 and relays bytes to the requested host and port
//   407, 403      answers that status, echoing the request (credentials included) in the body
//   garbage       answers bytes that are no HTTP, again with the request echoed
//   close         closes the connection without an answer
//   long-headers  answers 200 with a header section that never ends
//   mitm-redirect answers 200, then plays the server itself over TLS (--cert, --key) and
//                 redirects each request to --location
//   mitm-close    answers 200, completes the TLS handshake, reads the request and closes

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/loopback_server.h"

namespace {

using quorvel::test_support::read_head;
using quorvel::test_support::relay;
using quorvel::test_support::send_all;

using Clock = std::chrono::steady_clock;

struct Options {
  unsigned port = 0;
  std::string mode;
  std::string record_path;
  std::string cert_path;
  std::string key_path;
  std::string location;
  int lifetime_seconds = 60;
};

constexpr std::size_t kMaxHead = 65536;

int usage() {
  std::fputs(
      "usage: proxy_stand_in --port N --mode tunnel|407|403|garbage|close|long-headers|"
      "mitm-redirect|mitm-close\n"
      "                      [--record FILE] [--lifetime SECONDS] [--cert FILE --key FILE]\n"
      "                      [--location URL]\n",
      stderr);
  return 2;
}

// Five-second send and receive limits: no peer can hold this program for long.
void set_time_limits(int fd) {
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void record(const Options& options, const std::string& head) {
  if (options.record_path.empty()) return;
  std::ofstream out(options.record_path, std::ios::binary | std::ios::app);
  out << head;
}

// "CONNECT host:port HTTP/1.1" gives host and port; brackets of an IPv6 literal are removed.
std::optional<std::pair<std::string, std::string>> connect_target(std::string_view head) {
  if (!head.starts_with("CONNECT ")) return std::nullopt;
  head.remove_prefix(8);
  const std::size_t end = head.find(' ');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view authority = head.substr(0, end);
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(authority.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::make_pair(host, std::string(authority.substr(colon + 1)));
}

int connect_to(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    fd = ::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    set_time_limits(fd);
    if (::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

// Waits until the client closes (or five seconds pass), reading and dropping what it sends.
void drain(int fd) {
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

// Plays the server inside the tunnel: TLS handshake, one request head, then the scripted end.
void serve_inside_tunnel(SSL_CTX* context, int fd, const Options& options) {
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) return;
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char byte = 0;
    while (head.size() < kMaxHead && !head.ends_with("\r\n\r\n")) {
      if (SSL_read(ssl, &byte, 1) != 1) break;
      head += byte;
    }
    record(options, head);
    if (options.mode == "mitm-redirect") {
      const std::string reply = "HTTP/1.1 302 Found\r\nLocation: " + options.location +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    // mitm-close: the connection ends without a reply and without a TLS close notice.
  }
  SSL_free(ssl);
}

void serve(int fd, const Options& options, SSL_CTX* context) {
  set_time_limits(fd);
  const std::string head = read_head(fd, kMaxHead);
  record(options, head);
  const std::string mode = options.mode;
  if (mode == "close") return;
  if (mode == "407") {
    send_all(fd,
             "HTTP/1.1 407 Proxy Authentication Required\r\n"
             "Proxy-Authenticate: Basic realm=\"sweep\"\r\nContent-Length: " +
                 std::to_string(head.size()) + "\r\n\r\n" + head);
    return;
  }
  if (mode == "403") {
    send_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(head.size()) +
                     "\r\n\r\n" + head);
    return;
  }
  if (mode == "garbage") {
    send_all(fd, "\x01\x02 this is no proxy at all: " + head);
    return;
  }
  if (mode == "long-headers") {
    std::string answer = "HTTP/1.1 200 Connection established\r\n";
    while (answer.size() < 9000) answer += "X-Padding: " + std::string(64, 'p') + "\r\n";
    send_all(fd, answer);
    drain(fd);
    return;
  }
  const auto target = connect_target(head);
  if (!target) {
    send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (mode == "tunnel") {
    const int upstream = connect_to(target->first, target->second);
    if (upstream < 0) {
      send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) {
      relay(fd, upstream, std::chrono::seconds(5));
    }
    ::close(upstream);
    return;
  }
  // mitm-redirect, mitm-close
  if (!send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  serve_inside_tunnel(context, fd, options);
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (flag == "--port") {
      options.port = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (flag == "--mode") {
      options.mode = value;
    } else if (flag == "--record") {
      options.record_path = value;
    } else if (flag == "--lifetime") {
      options.lifetime_seconds = std::atoi(value.c_str());
    } else if (flag == "--cert") {
      options.cert_path = value;
    } else if (flag == "--key") {
      options.key_path = value;
    } else if (flag == "--location") {
      options.location = value;
    } else {
      return std::nullopt;
    }
  }
  const std::string_view modes[] = {"tunnel", "407",          "403",           "garbage",
                                    "close",  "long-headers", "mitm-redirect", "mitm-close"};
  bool known = false;
  for (std::string_view mode : modes) known = known || mode == options.mode;
  if (!known || options.port == 0 || options.port > 65535 || options.lifetime_seconds <= 0) {
    return std::nullopt;
  }
  if (options.mode.starts_with("mitm") && (options.cert_path.empty() || options.key_path.empty())) {
    return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) return usage();
  // Ends with the shell that started it, should that go first.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  signal(SIGPIPE, SIG_IGN);

  SSL_CTX* context = nullptr;
  if (options->mode.starts_with("mitm")) {
    context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr ||
        SSL_CTX_use_certificate_chain_file(context, options->cert_path.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, options->key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fputs("proxy_stand_in: cannot load the certificate or key\n", stderr);
      return 1;
    }
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(options->port));
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("proxy_stand_in: listen");
    return 1;
  }
  std::printf("listening on %u\n", options->port);
  std::fflush(stdout);

  const Clock::time_point end = Clock::now() + std::chrono::seconds(options->lifetime_seconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd, *options, context);
    ::close(fd);
  }
  ::close(listener);
  SSL_CTX_free(context);
  return 0;
}
