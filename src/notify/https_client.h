#pragma once

// The HTTPS client: one worker thread with an event loop of its own performs every exchange;
// the caller's side hands requests over and waits for their outcomes (see delivery.h).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "notify/url.h"

namespace quorvel::notify {

enum class ClientErrorKind { Builder, Request, Redirect, Status, Body, Decode };

// The cause text of a delivery that ran out of time.
inline constexpr std::string_view kTimedOutText = "operation timed out";
// The cause text of a request URL that does not parse or has no host.
inline constexpr std::string_view kUrlNotAllowedText = "URL scheme is not allowed";
// The cause text of an exchange that met more redirects than it follows.
inline constexpr std::string_view kTooManyRedirectsText = "too many redirects";

// The failure record of the client. Its only printed form is failure_line (delivery.h), which
// never shows `url`.
struct ClientError {
  ClientErrorKind kind = ClientErrorKind::Request;
  // The request URL; it holds the bot key, so it is never printed.
  std::optional<Url> url;
  // The cause, with its own causes after ": ". Never holds a URL, a host name or a library name.
  std::optional<std::string> source;
};

// One header of a request; names are kept in lower case.
struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "POST";
  Url url;
  std::vector<Header> headers;  // in the order in which they are sent
  std::string body;             // sent as it stands; its length goes into content-length
  std::optional<std::chrono::nanoseconds> timeout;  // the request's own limit; none here

  // The value of header name (lower case), or nullptr.
  [[nodiscard]] const std::string* header(std::string_view name) const;
  // Replaces every earlier value of name (lower case) with one entry holding value.
  void set_header(std::string_view name, std::string value);
  void remove_header(std::string_view name);
};

// The head of a reply. Nothing of it is examined by the delivery; the status serves tests.
struct Reply {
  unsigned status = 0;
};

using Outcome = tl::expected<Reply, ClientError>;

// Where the worker leaves the one outcome of a request, shared by the worker and the waiting
// caller. Once the caller has abandoned it, a later outcome is dropped unseen.
class OutcomeSlot {
 public:
  // Worker side: stores the outcome unless the caller has stopped waiting, and wakes it.
  void offer(Outcome outcome);

  // Caller side, with the lock of wait_for: the outcome when there is one.
  [[nodiscard]] std::optional<Outcome> take();
  // Sleeps until an outcome is there or limit has passed; returns at once when an outcome is
  // already there. May return early (spurious wake-ups): callers check again.
  void wait_for(std::chrono::nanoseconds limit);
  // Sleeps until an outcome is there, without a limit.
  void wait();
  // The caller stops waiting: a later offer is dropped.
  void abandon();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Outcome> outcome_;
  bool abandoned_ = false;
};

// The caller's side of one client: its time limit, the means to hand requests to the worker
// thread, and the worker's handle. Move-only: the worker thread has exactly one owner, which
// joins it. Destroying the client releases it.
class HttpsClient {
 public:
  struct Mailbox;

  HttpsClient(HttpsClient&&) noexcept;
  HttpsClient& operator=(HttpsClient&&) noexcept;
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;
  ~HttpsClient();

  // Always 30 seconds: the caller's limit, counted from the hand-off of a request.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> timeout() const { return timeout_; }

  // Hands request to the worker, which performs its exchange and offers exactly one outcome to
  // slot (unless the client is released first, which abandons the exchange).
  // REQUIRES: the client has not been released.
  void hand_off(Request request, std::shared_ptr<OutcomeSlot> slot);

  // Stops taking requests, tells the worker to wind down (abandoning exchanges in progress)
  // and joins it with no time limit. Idempotent.
  void release();

 private:
  friend tl::expected<HttpsClient, ClientError> build_https_client();
  HttpsClient(std::shared_ptr<Mailbox> mailbox, std::jthread worker);

  std::optional<std::chrono::nanoseconds> timeout_;
  std::shared_ptr<Mailbox> mailbox_;
  std::jthread worker_;  // joined by release(), before the destructor would join it
};

inline constexpr std::chrono::seconds kClientTimeout{30};

// Starts the client's worker thread and waits, with no time limit, for its start-up report:
// the event loop, the proxy list and the TLS context made on the worker. Fails with kind
// Builder when the thread, the event loop or the TLS context cannot be made; the worker has
// then ended and been joined. No network traffic happens here.
[[nodiscard]] tl::expected<HttpsClient, ClientError> build_https_client();

}  // namespace quorvel::notify
