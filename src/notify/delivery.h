#pragma once

// The delivery of one request through one HTTPS client: the hand-off, the bounded wait for its
// outcome by the monotonic clock, and the one failure line on standard error.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "notify/https_client.h"

namespace quorvel::notify {

// A reading of CLOCK_MONOTONIC, or a deadline on it. nanoseconds is always below 1000000000.
struct MonotonicTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};

inline constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

[[nodiscard]] MonotonicTime read_monotonic_clock();
// time + limit, with the nanoseconds carried into the seconds.
[[nodiscard]] MonotonicTime add_duration(MonotonicTime time, std::chrono::nanoseconds limit);
// True when now is at or past deadline (seconds compared first, then nanoseconds).
[[nodiscard]] bool is_at_or_past(MonotonicTime now, MonotonicTime deadline);
// deadline - now. REQUIRES: !is_at_or_past(now, deadline).
[[nodiscard]] std::chrono::nanoseconds time_left(MonotonicTime now, MonotonicTime deadline);

// The text of a kind: "builder error", "error sending request", "error following redirect", ...
[[nodiscard]] std::string_view kind_text(ClientErrorKind kind);

// The failure's printed form: the kind's text, then ": " and the cause when there is one, then
// a line feed. Never holds any part of the URL.
[[nodiscard]] std::string failure_line(const ClientError& error);

// Writes failure_line(error) on standard error in one write, under the stream's lock.
void report_failure(const ClientError& error);

// What a request that could not be built carries: kind Builder, cause kUrlNotAllowedText.
[[nodiscard]] ClientError url_not_allowed_error();

// Carries request through client and settles its outcome without printing anything: the
// failure, or nullopt when a reply (of any status) came within the limit. request may instead
// be the ClientError that kept it from being built; it is then returned as it is, and nothing
// reaches the worker. limit is the time limit of the wait by the monotonic clock, counted from
// since when given, else from the hand-off; nullopt waits without a limit. A deadline that has
// passed by the hand-off still lets an outcome that is there at the first look count.
[[nodiscard]] std::optional<ClientError> settle_delivery(
    HttpsClient& client, tl::expected<Request, ClientError> request,
    std::optional<std::chrono::nanoseconds> limit, std::optional<MonotonicTime> since = {});

// The same with the full outcome (the reply's status when one came), for tests of the client.
[[nodiscard]] Outcome deliver_for_outcome(HttpsClient& client,
                                          tl::expected<Request, ClientError> request,
                                          std::optional<std::chrono::nanoseconds> limit,
                                          std::optional<MonotonicTime> since = {});

// Sets content-length, hands request to client, waits at most the request's own limit or else
// the client's (30 seconds), counted from since when given (the sender's start), else from the
// hand-off, and writes the failure line on standard error when the delivery fails. A reply is
// released unread, whatever its status. Blocks until the outcome is settled; returns nothing.
// The caller releases the client afterwards.
void deliver_request(HttpsClient& client, tl::expected<Request, ClientError> request,
                     std::optional<MonotonicTime> since = {});

}  // namespace quorvel::notify
