#pragma once

// A stand-in for the Telegram Bot API: an HTTPS/1.1 server on a loopback address that records
// every request's bytes and answers from a script. Used in-process by the notify tests and, as
// the program bot_api_stand_in, by the end-to-end tests and the benchmark. Failures to start
// throw std::runtime_error (test code only).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/unique_fd.h"

namespace quorvel::test_support {

enum class StandInReply {
  kStatus,    // a complete reply with the scripted status and a small JSON body
  kNever,     // reads the request and never answers, holding the connection open
  kHeadOnly,  // sends the head of a 200 reply whose body never comes
  kSlowHead,  // the scripted reply, its head written one byte at a time with a pause after each
  kHugeHead,  // a 200 reply head with a mebibyte of header lines, written until the client leaves
  kResetInHandshake,  // reads the ClientHello, then resets the connection (no TLS reply at all)
  kBytes,  // sends `reply_bytes` as they stand, then holds the connection until the client leaves
};

// The header bytes that a kHugeHead reply holds (its status line and final empty line aside).
inline constexpr std::size_t kHugeHeadBytes = 1024 * 1024;

struct StandInScript {
  StandInReply reply = StandInReply::kStatus;
  unsigned status = 200;
  // The first `redirects` requests get a redirect reply instead, with this status and Location
  // `redirect_location`, or "/redirected/<n>" (n counting from 1) when that is empty. "{port}"
  // in `redirect_location` stands for the stand-in's own port.
  unsigned redirects = 0;
  unsigned redirect_status = 302;
  std::string redirect_location;
  // With kBytes: the reply (a head, maybe more) to each request that is not redirected.
  std::string reply_bytes;
  // Sent before every reply of kStatus, kSlowHead and kBytes, redirects included: interim heads
  // such as "HTTP/1.1 100 Continue\r\n\r\n".
  std::string interim;
};

// Reads a script word: "200" (any status from 100 to 599), "never", "head-only", "slow-head",
// "huge-head", "reset-in-handshake", or "redirect:N" / "redirect:N:STATUS" (N redirects, then
// 200). nullopt for anything else.
[[nodiscard]] std::optional<StandInScript> parse_stand_in_script(std::string_view word);

struct StandInOptions {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 literal
  std::uint16_t port = 0;             // 0: an ephemeral port
  std::string cert_path;              // PEM server certificate (chain)
  std::string key_path;               // PEM private key
  std::string record_path;            // when not empty, each request's bytes are appended here
  // Speaks TLS 1.0 only, at security level 0 (as an old server would); else TLS 1.2 and up.
  bool tls_1_0_only = false;
  StandInScript script;
};

class BotApiStandIn {
 public:
  explicit BotApiStandIn(StandInOptions options);
  // Not copyable: the server thread holds this object's address.
  BotApiStandIn(const BotApiStandIn&) = delete;
  BotApiStandIn& operator=(const BotApiStandIn&) = delete;
  // Stops accepting, cuts the connection in progress and joins the server thread.
  ~BotApiStandIn();

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Every request received so far (head and body bytes, exactly as they came).
  [[nodiscard]] std::vector<std::string> requests() const;
  // Waits up to timeout until count requests have come; returns those received.
  [[nodiscard]] std::vector<std::string> wait_for_requests(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted so far (a refused handshake counts).
  [[nodiscard]] std::size_t connections() const;
  // Bytes of kHugeHead replies that the client's side took before it went away.
  [[nodiscard]] std::size_t reply_bytes_sent() const;

 private:
  void run();
  void serve(int fd);
  void record(std::string request);
  [[nodiscard]] std::string next_reply();
  void send_huge_head(int fd, void* ssl);

  StandInOptions options_;
  void* context_ = nullptr;  // SSL_CTX
  UniqueFd listener_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> requests_;
  std::size_t connections_ = 0;
  std::size_t reply_bytes_sent_ = 0;
  int current_fd_ = -1;  // the connection being served, cut by the destructor
  bool stopping_ = false;
  std::thread thread_;
};

// Splits bytes holding whole HTTP/1.1 requests (heads ending in an empty line, bodies of their
// content-length) into one text per request.
[[nodiscard]] std::vector<std::string> split_requests(std::string_view bytes);

}  // namespace quorvel::test_support
