/*
 * Carries one request to the HTTPS client's worker and waits for its outcome. deliver_request sets
 * the length header and the time limit, and settle_delivery reduces the outcome to an optional
 * failure. deliver_for_outcome hands the request off with a shared OutcomeSlot, polls the slot
 * with take and sleeps on it against a deadline held as a MonotonicTime, then abandons it. The
 * small clock helpers keep that deadline in separate seconds and nanoseconds.
 */
#include "notify/delivery.h"

#include <time.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace quorvel::notify {

MonotonicTime read_monotonic_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  return MonotonicTime{static_cast<std::int64_t>(now.tv_sec),
                       static_cast<std::int64_t>(now.tv_nsec)};
}

// Example: {5 s, 900000000 ns} + 250 ms gives {5, 1150000000}, carried to {6, 150000000}; both
// nanosecond parts are below one second, so one carry is enough.
MonotonicTime add_duration(MonotonicTime time, std::chrono::nanoseconds limit) {
  const std::int64_t total = limit.count();
  MonotonicTime result{time.seconds + total / kNanosecondsPerSecond,
                       time.nanoseconds + total % kNanosecondsPerSecond};
  if (result.nanoseconds >= kNanosecondsPerSecond) {
    result.seconds += 1;
    result.nanoseconds -= kNanosecondsPerSecond;
  }
  return result;
}

bool is_at_or_past(MonotonicTime now, MonotonicTime deadline) {
  if (now.seconds != deadline.seconds) return now.seconds > deadline.seconds;
  return now.nanoseconds >= deadline.nanoseconds;
}

// Example: deadline {6, 100000000} and now {5, 900000000} give 1000000000 - 800000000 = 200000000
// ns; the seconds term absorbs a negative nanosecond difference.
std::chrono::nanoseconds time_left(MonotonicTime now, MonotonicTime deadline) {
  return std::chrono::nanoseconds((deadline.seconds - now.seconds) * kNanosecondsPerSecond +
                                  (deadline.nanoseconds - now.nanoseconds));
}

std::string_view kind_text(ClientErrorKind kind) {
  switch (kind) {
    case ClientErrorKind::Builder:
      return "builder error";
    case ClientErrorKind::Request:
      return "error sending request";
    case ClientErrorKind::Redirect:
      return "error following redirect";
    case ClientErrorKind::Status:
      return "HTTP status error";
    case ClientErrorKind::Body:
      return "request or response body error";
    case ClientErrorKind::Decode:
      return "error decoding response body";
  }
  // Reached only for a value outside the enumerators.
  return "error sending request";
}

std::string failure_line(const ClientError& error) {
  std::string line(kind_text(error.kind));
  if (error.source) {
    line += ": ";
    line += *error.source;
  }
  line += '\n';
  return line;
}

void report_failure(const ClientError& error) {
  const std::string line = failure_line(error);
  // One fwrite on the unbuffered stream: one write(2), taken under the stream's lock.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

ClientError url_not_allowed_error() {
  return ClientError{ClientErrorKind::Builder, std::nullopt, std::string(kUrlNotAllowedText)};
}

Outcome deliver_for_outcome(HttpsClient& client, tl::expected<Request, ClientError> request,
                            std::optional<std::chrono::nanoseconds> limit,
                            std::optional<MonotonicTime> since) {
  if (!request) return tl::unexpected(std::move(request.error()));

  // The caller's copy of the URL, for the failure record; the only copy of request data.
  Url url = request->url;
  // Shared because the worker keeps the slot and may offer after this call returns; abandon below
  // makes that offer a no-op.
  auto slot = std::make_shared<OutcomeSlot>();
  client.hand_off(std::move(*request), slot);

  std::optional<Outcome> outcome;
  // take comes before wait, and wait returns at once when an outcome is already there, so none is
  // missed; the loop also absorbs spurious wake-ups.
  if (!limit) {
    while (!(outcome = slot->take())) slot->wait();
  } else {
    // Computed once, right after the hand-off unless since fixed its start; setting the wall
    // clock does not move it.
    const MonotonicTime deadline = add_duration(since ? *since : read_monotonic_clock(), *limit);
    for (;;) {
      // The outcome first: one that is there counts even when the deadline has passed.
      if ((outcome = slot->take())) break;
      const MonotonicTime now = read_monotonic_clock();
      if (is_at_or_past(now, deadline)) break;
      // Returns on an offer, when the time left runs out, or spuriously; in each case the loop
      // goes round again.
      slot->wait_for(time_left(now, deadline));
    }
  }
  // From here on a late outcome is dropped unseen.
  slot->abandon();

  if (!outcome) {
    return tl::unexpected(
        ClientError{ClientErrorKind::Request, std::move(url), std::string(kTimedOutText)});
  }
  // A worker failure gets the URL as handed off, replacing the one the worker set, which after a
  // redirect names the later target.
  if (!*outcome) outcome->error().url = std::move(url);
  return std::move(*outcome);
}

std::optional<ClientError> settle_delivery(HttpsClient& client,
                                           tl::expected<Request, ClientError> request,
                                           std::optional<std::chrono::nanoseconds> limit,
                                           std::optional<MonotonicTime> since) {
  Outcome outcome = deliver_for_outcome(client, std::move(request), limit, since);
  if (outcome) return std::nullopt;  // the reply is released unread
  return std::move(outcome.error());
}

void deliver_request(HttpsClient& client, tl::expected<Request, ClientError> request,
                     std::optional<MonotonicTime> since) {
  std::optional<std::chrono::nanoseconds> limit = client.timeout();
  if (request) {
    // set_header replaces any content-length already there and drops duplicates, so the header
    // matches the body's byte count; a request that was never built gets none.
    request->set_header("content-length", std::to_string(request->body.size()));
    if (request->timeout) limit = request->timeout;
  }
  if (std::optional<ClientError> failure =
          settle_delivery(client, std::move(request), limit, since)) {
    report_failure(*failure);
  }
}

}  // namespace quorvel::notify
