/*
 * Tests the notify HTTPS client at three levels: pure helpers for monotonic deadlines and failure
 * lines, deliveries against a scripted local TLS server, and deliveries through a CONNECT proxy.
 * Most server cases try two entry points. send_message_to reports only through what it prints to
 * stderr, while deliver and deliver_for_outcome return an Outcome holding either the reply status
 * or a ClientError. Proxy cases rerun this same binary with a chosen environment and judge the
 * child by its exit status, its stderr and what the proxy and server recorded.
 */
#include "notify/https_client.h"

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "notify/delivery.h"
#include "notify/telegram.h"
#include "support/bot_api_stand_in.h"
#include "support/bot_api_test_kit.h"
#include "support/bot_api_test_values.h"
#include "support/private_namespaces.h"
#include "support/test_ca.h"

namespace quorvel::notify {
namespace {

using namespace std::chrono_literals;
using test_support::BotApiStandIn;
using test_support::ConnectProxy;
using test_support::StandInOptions;
using test_support::StandInReply;
using test_support::StandInScript;
using test_support::StderrCapture;

using test_support::expect_no_secret;
using test_support::kBody;
using test_support::kKey;

// ---- Pure parts ----

TEST(MonotonicDeadline, AddCarriesNanoseconds) {
  // One addition: a start time, the duration added to it and the normalised sum expected.
  struct Case {
    MonotonicTime start;
    std::chrono::nanoseconds limit;
    MonotonicTime expected;
  };
  // Carry cases: 999'999'999 ns plus 1 ns rolls over to 101.0, and 500 ms plus 600 ms is 1.1 s, so
  // 100 + 30 + 1 = 131 s with 100'000'000 ns left over.
  const Case cases[] = {
      {{100, 0}, 30s, {130, 0}},
      {{100, 999'999'999}, 30s, {130, 999'999'999}},
      {{100, 999'999'999}, 1ns, {101, 0}},
      {{100, 500'000'000}, 30s + 600ms, {131, 100'000'000}},
      {{0, 0}, 0ns, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.start.seconds << "." << c.start.nanoseconds << " + " << c.limit.count());
    // The nanosecond part of the sum must stay below one second, so any overflow moves into
    // seconds.
    const MonotonicTime sum = add_duration(c.start, c.limit);
    EXPECT_EQ(sum.seconds, c.expected.seconds);
    EXPECT_EQ(sum.nanoseconds, c.expected.nanoseconds);
  }
}

// A time equal to the deadline counts as reached, so reaching the deadline and passing it behave
// the same.
TEST(MonotonicDeadline, AtOrPastComparesSecondsThenNanoseconds) {
  struct Case {
    MonotonicTime now;
    bool expected;
  };
  const MonotonicTime deadline{130, 500};
  const Case cases[] = {
      {{129, 999'999'999}, false}, {{130, 499}, false}, {{130, 500}, true},
      {{130, 501}, true},          {{131, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.now.seconds << "." << c.now.nanoseconds);
    EXPECT_EQ(is_at_or_past(c.now, deadline), c.expected);
    // time_left is only required to be positive before the deadline; its value at or after the
    // deadline is not checked here.
    if (!c.expected) {
      EXPECT_GT(time_left(c.now, deadline).count(), 0);
    }
  }
  // Worked value: 130.000000500 minus 129.999999999 is 1 ns to reach 130.0 plus 500 ns, giving
  // 501.
  EXPECT_EQ(time_left({129, 999'999'999}, {130, 500}).count(), 501);
}

// failure_line gives the kind's text, then ": " and the cause when there is one, then a newline;
// without a cause only the kind's text and the newline remain.
TEST(FailureLine, KindTextThenCause) {
  struct Case {
    ClientError error;
    std::string expected;
  };
  // url_not_allowed_error is expected to be a Builder error whose cause is the fixed scheme text.
  const Case cases[] = {
      {{ClientErrorKind::Builder, std::nullopt, "Resource temporarily unavailable"},
       "builder error: Resource temporarily unavailable\n"},
      {url_not_allowed_error(), "builder error: URL scheme is not allowed\n"},
      {{ClientErrorKind::Request, std::nullopt, std::string(kTimedOutText)},
       "error sending request: operation timed out\n"},
      {{ClientErrorKind::Redirect, std::nullopt, std::string(kTooManyRedirectsText)},
       "error following redirect: too many redirects\n"},
      {{ClientErrorKind::Request, std::nullopt, std::nullopt}, "error sending request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(failure_line(c.error), c.expected);
  }
  // The URL is never part of the line.
  ClientError with_url{ClientErrorKind::Request, parse_url("https://h.example/botSECRET/x"),
                       "connection failed: Connection refused"};
  // The URL carries a key-like path segment, and the line must still show only kind and cause.
  EXPECT_EQ(failure_line(with_url),
            "error sending request: connection failed: Connection refused\n");
}

// ---- Against the stand-in Bot API ----

class ClientTest : public test_support::BotApiTest {
 protected:
  // Every server in these tests listens on IPv4 loopback, and this builds the https origin for a
  // given port.
  static std::string origin(std::uint16_t port) {
    return "https://127.0.0.1:" + std::to_string(port);
  }

  // A build failure passes through unchanged as the error, because content-length is only set when
  // the request was built, from the size of its body.
  static tl::expected<Request, ClientError> request_to(std::uint16_t port) {
    auto request = build_send_message_request(base_url_text(origin(port), kKey), 42, "hi");
    if (request) request->set_header("content-length", std::to_string(request->body.size()));
    return request;
  }

  // One delivery with its own client; the client is released before this returns.
  static Outcome deliver(tl::expected<Request, ClientError> request,
                         std::optional<std::chrono::nanoseconds> limit = kClientTimeout) {
    // Each call builds a fresh client, and a failure to build it becomes the Outcome's error.
    auto client = build_https_client();
    if (!client) return tl::unexpected(client.error());
    return deliver_for_outcome(*client, std::move(request), limit);
  }
};

// Each status gets its own server, so a count of one shows that send_message_to sent once and
// printed nothing. The direct delivery then reports that same status, whether it signals success
// or failure.
TEST_F(ClientTest, ReplyOfAnyStatusPrintsNothing) {
  for (unsigned status : {200u, 401u, 400u, 500u, 404u}) {
    SCOPED_TRACE(status);
    StandInScript script;
    script.status = status;
    auto stand_in = start(script);
    StderrCapture capture;
    send_message_to(origin(stand_in->port()), settings::Telegram{kKey, 42}, "hi");
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(stand_in->requests().size(), 1u);

    const Outcome outcome = deliver(request_to(stand_in->port()));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->status, status);
  }
}

// The server sends a head whose body never arrives. Because the outcome must hold a status, it
// came from the head and not from the wait running out, and the 10-second bound shows it settled
// early.
TEST_F(ClientTest, ReplyWhoseBodyNeverEndsSettlesWithItsHead) {
  StandInScript script;
  script.reply = StandInReply::kHeadOnly;
  auto stand_in = start(script);
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = deliver(request_to(stand_in->port()));
  ASSERT_TRUE(outcome.has_value()) << failure_line(outcome.error());
  EXPECT_EQ(outcome->status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Whatever body a head announces, and whatever interim heads come before it, the head is the
// reply: nothing is printed. Only a head that breaks the syntax or the 8 KiB limit fails.
TEST_F(ClientTest, HeadIsTheReplyWhateverBodyItAnnounces) {
  // expected_err is the exact stderr text of send_message_to; when it is empty the case must also
  // succeed through a direct delivery with expected_status.
  struct Case {
    const char* name;
    std::string interim;      // sent before every reply
    std::string reply_bytes;  // the final reply as sent; "" for the stand-in's usual 200
    unsigned redirects;
    unsigned expected_status;
    std::size_t expected_requests;
    std::string expected_err;
  };
  // A status line and one header with no blank line, so each case appends its own framing and ends
  // the head itself.
  const std::string ok = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n";
  const std::string read_failed = "error sending request: reading the reply failed: ";
  // Conflicting or oversized body framing is still accepted because only the head is read. Interim
  // 1xx heads are skipped, while 101 is final. The failing cases come from a 9000-byte header line
  // that takes the head past 8 KiB, a two-digit status, and an HTTP/2 status line after an interim
  // head.
  const Case cases[] = {
      {"a body far too long to read", "", ok + "Content-Length: 100000000\r\n\r\n{", 0, 200, 1, ""},
      {"length and chunked", "", ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 0,
       200, 1, ""},
      {"two lengths", "", ok + "Content-Length: 5\r\nContent-Length: 7\r\n\r\n", 0, 200, 1, ""},
      {"chunked twice", "", ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       0, 200, 1, ""},
      {"continue, then the reply", "HTTP/1.1 100 Continue\r\n\r\n", "", 0, 200, 1, ""},
      {"processing and early hints, then the reply",
       "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n", "", 0,
       200, 1, ""},
      {"continue, then a redirect that is followed", "HTTP/1.1 100 Continue\r\n\r\n", "", 1, 200, 2,
       ""},
      {"switching protocols", "", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 0, 101,
       1, ""},
      {"a head past 8 KiB", "", ok + "x: " + std::string(9000, 'a') + "\r\n\r\n", 0, 0, 1,
       read_failed + "header limit exceeded\n"},
      {"a status of two digits", "", "HTTP/1.1 20 OK\r\n\r\n", 0, 0, 1,
       read_failed + "bad status\n"},
      {"continue, then no HTTP/1.x", "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/2 200 OK\r\n\r\n", 0, 0,
       1, read_failed + "bad version\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInScript script;
    script.interim = c.interim;
    script.redirects = c.redirects;
    // An empty reply_bytes keeps the server's default reply instead of fixed bytes.
    if (!c.reply_bytes.empty()) {
      script.reply = StandInReply::kBytes;
      script.reply_bytes = c.reply_bytes;
    }
    auto stand_in = start(script);
    StderrCapture capture;
    send_message_to(origin(stand_in->port()), settings::Telegram{kKey, 42}, "hi");
    EXPECT_EQ(capture.text(), c.expected_err);
    EXPECT_EQ(stand_in->requests().size(), c.expected_requests);

    // The direct delivery uses a fresh server with the same script, so the interim heads and
    // redirects are served to it as well.
    if (c.expected_err.empty()) {
      auto again = start(script);
      const Outcome outcome = deliver(request_to(again->port()));
      // A failed delivery compares as status 0 and adds its failure line to the message.
      EXPECT_EQ(outcome ? outcome->status : 0u, c.expected_status)
          << (outcome ? "" : failure_line(outcome.error()));
    }
  }
}

// After 301, 302 or 303 the follow-up is a bare GET: no content-type, content-length or body, only
// host and accept in that order.
TEST_F(ClientTest, SeeOtherKindsOfRedirectBecomeGetWithoutBody) {
  for (unsigned status : {301u, 302u, 303u}) {
    SCOPED_TRACE(status);
    StandInScript script;
    script.redirects = 1;
    script.redirect_status = status;
    auto stand_in = start(script);
    const Outcome outcome = deliver(request_to(stand_in->port()));
    ASSERT_TRUE(outcome.has_value()) << failure_line(outcome.error());
    EXPECT_EQ(outcome->status, 200u);
    const auto requests = stand_in->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].starts_with("POST /bot")) << requests[0];
    EXPECT_EQ(requests[1], "GET /redirected/1 HTTP/1.1\r\nhost: 127.0.0.1:" +
                               std::to_string(stand_in->port()) + "\r\naccept: */*\r\n\r\n");
  }
}

// After 307 or 308 the follow-up repeats the method, content-type, content-length and body byte
// for byte, sent to the new path.
TEST_F(ClientTest, TemporaryAndPermanentRedirectsRepeatTheRequest) {
  for (unsigned status : {307u, 308u}) {
    SCOPED_TRACE(status);
    StandInScript script;
    script.redirects = 1;
    script.redirect_status = status;
    auto stand_in = start(script);
    const Outcome outcome = deliver(request_to(stand_in->port()));
    ASSERT_TRUE(outcome.has_value()) << failure_line(outcome.error());
    const auto requests = stand_in->requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string port = std::to_string(stand_in->port());
    EXPECT_EQ(requests[1], "POST /redirected/1 HTTP/1.1\r\nhost: 127.0.0.1:" + port +
                               "\r\ncontent-type: application/json\r\ncontent-length: 50\r\n"
                               "accept: */*\r\n\r\n" +
                               kBody);
  }
}

TEST_F(ClientTest, RedirectToAnotherHostCarriesNoReferer) {
  auto target = start({});
  StandInScript script;
  script.redirects = 1;
  script.redirect_location = "https://localhost:" + std::to_string(target->port()) + "/moved";
  auto stand_in = start(script);
  const Outcome outcome = deliver(request_to(stand_in->port()));
  ASSERT_TRUE(outcome.has_value()) << failure_line(outcome.error());
  ASSERT_EQ(stand_in->requests().size(), 1u);
  const auto moved = target->requests();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0], "GET /moved HTTP/1.1\r\nhost: localhost:" + std::to_string(target->port()) +
                          "\r\naccept: */*\r\n\r\n");
  expect_no_secret(moved[0]);
}

// Only https Locations are followed: a redirect elsewhere, or to no usable URL, is the reply.
TEST_F(ClientTest, RedirectThatIsNotToHttpsIsTheReply) {
  // An http Location, an ftp Location and an https Location with no host are all left unfollowed,
  // so the redirect itself becomes the outcome.
  for (const char* location : {"http://127.0.0.1:{port}/plain", "ftp://127.0.0.1/x", "https://"}) {
    SCOPED_TRACE(location);
    StandInScript script;
    script.redirects = 1;
    script.redirect_location = location;
    auto stand_in = start(script);
    const Outcome outcome = deliver(request_to(stand_in->port()));
    ASSERT_TRUE(outcome.has_value()) << failure_line(outcome.error());
    // 302 is the redirect status the script uses when none is set.
    EXPECT_EQ(outcome->status, 302u);
    EXPECT_EQ(stand_in->requests().size(), 1u);
  }
}

// Nine redirects plus the final reply make ten requests. With endless redirects the tenth reply is
// also a redirect, and it fails instead of being followed, still after ten requests.
TEST_F(ClientTest, NineRedirectsAreFollowedTheTenthFails) {
  {
    StandInScript script;
    script.redirects = 9;
    auto stand_in = start(script);
    const Outcome outcome = deliver(request_to(stand_in->port()));
    ASSERT_TRUE(outcome.has_value()) << failure_line(outcome.error());
    EXPECT_EQ(outcome->status, 200u);
    EXPECT_EQ(stand_in->requests().size(), 10u);
  }
  {
    StandInScript script;
    script.redirects = 1000;
    auto stand_in = start(script);
    StderrCapture capture;
    send_message_to(origin(stand_in->port()), settings::Telegram{kKey, 42}, "hi");
    EXPECT_EQ(capture.text(), "error following redirect: too many redirects\n");
    EXPECT_EQ(stand_in->requests().size(), 10u);

    const Outcome outcome = deliver(request_to(stand_in->port()));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, ClientErrorKind::Redirect);
    ASSERT_TRUE(outcome.error().url.has_value());
    // The error keeps the first request's URL, the sendMessage path, and not the last Location;
    // failure_line leaves it out, as the test above shows.
    EXPECT_EQ(outcome.error().url->pathname(), std::string("/bot") + kKey + "/sendMessage");
  }
}

// The port comes from a server that has already been destroyed, so the connection is expected to
// be refused.
TEST_F(ClientTest, ConnectionRefused) {
  std::uint16_t closed_port = 0;
  {
    auto stand_in = start({});
    closed_port = stand_in->port();
  }
  StderrCapture capture;
  send_message_to(origin(closed_port), settings::Telegram{kKey, 42}, "hi");
  const std::string line = capture.text();
  EXPECT_EQ(line, "error sending request: connection failed: Connection refused\n");
  // The printed line must not reveal the key that was in the request URL.
  expect_no_secret(line);

  const Outcome outcome = deliver(request_to(closed_port));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ClientErrorKind::Request);
}

// A URL that does not parse is reported as the same builder error as a disallowed scheme. The
// server must see no connection, and the thread count must settle back to its earlier value.
TEST_F(ClientTest, RequestThatWasNotBuiltMakesNoTraffic) {
  auto stand_in = start({});
  const std::size_t threads_before = test_support::thread_count();
  StderrCapture capture;
  // A host with a space does not parse, whatever the key.
  send_message_to("https://bad host:" + std::to_string(stand_in->port()),
                  settings::Telegram{kKey, 42}, "hi");
  EXPECT_EQ(capture.text(), "builder error: URL scheme is not allowed\n");
  EXPECT_EQ(stand_in->connections(), 0u);
  EXPECT_EQ(test_support::thread_count_once_settled(threads_before), threads_before);

  auto client = build_https_client();
  ASSERT_TRUE(client.has_value());
  // Handing settle_delivery a request that was never built returns that Builder failure within the
  // short limit.
  const auto failure = settle_delivery(*client, tl::unexpected(url_not_allowed_error()), 10ms);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, ClientErrorKind::Builder);
}

// The server reads the request but never answers. The wait must end at the 400 ms limit with a
// timeout error that keeps the host of the URL, and not much later.
TEST_F(ClientTest, WaitEndsAtTheLimitAndTheLateOutcomeIsDropped) {
  StandInScript script;
  script.reply = StandInReply::kNever;
  auto stand_in = start(script);
  const std::size_t threads_before = test_support::thread_count();
  {
    auto client = build_https_client();
    ASSERT_TRUE(client.has_value());
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = deliver_for_outcome(*client, request_to(stand_in->port()), 400ms);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, ClientErrorKind::Request);
    EXPECT_EQ(failure_line(outcome.error()), "error sending request: operation timed out\n");
    ASSERT_TRUE(outcome.error().url.has_value());
    EXPECT_EQ(outcome.error().url->hostname(), "127.0.0.1");
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 5s);
    // This confirms the request reached the server before the wait gave up, so the timeout covers
    // a live exchange.
    EXPECT_EQ(stand_in->wait_for_requests(1).size(), 1u);
    // The release abandons the exchange that still waits for its reply.
    client->release();
  }
  // Leaving the scope after release must bring the thread count back to where it was.
  EXPECT_EQ(test_support::thread_count_once_settled(threads_before), threads_before);
}

// A limit counted from a given start (the sender's own) ends that much after it, however long
// before the hand-off it lies, and at once when it has already passed.
TEST_F(ClientTest, LimitCountsFromTheGivenStart) {
  struct Case {
    std::chrono::milliseconds started_before;  // how long before now the count began
    std::chrono::milliseconds limit;
    std::chrono::milliseconds at_least, below;  // how long the wait takes from now
  };
  // Worked cases: started 300 ms ago with a 600 ms limit, the deadline is 300 ms from now, so the
  // wait lasts 300 to 550 ms. Started 2000 ms ago, the deadline passed 1400 ms ago, so the wait
  // ends at once, in under 250 ms.
  const Case cases[] = {
      {300ms, 600ms, 300ms, 550ms},
      {2000ms, 600ms, 0ms, 250ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.started_before.count());
    StandInScript script;
    script.reply = StandInReply::kNever;
    auto stand_in = start(script);
    auto client = build_https_client();
    ASSERT_TRUE(client.has_value());
    auto request = request_to(stand_in->port());
    // Both clocks are CLOCK_MONOTONIC: the deadline is at least at_least after counted_from.
    const auto counted_from = std::chrono::steady_clock::now();
    const MonotonicTime now = read_monotonic_clock();
    // now - started_before, with whole seconds borrowed so that the sum stays positive.
    const MonotonicTime since =
        add_duration(MonotonicTime{now.seconds - 3, now.nanoseconds}, 3s - c.started_before);
    // The fourth argument is the point the limit is counted from, instead of the moment of the
    // call.
    const Outcome outcome = deliver_for_outcome(*client, std::move(request), c.limit, since);
    const auto waited = std::chrono::steady_clock::now() - counted_from;
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(failure_line(outcome.error()), "error sending request: operation timed out\n");
    EXPECT_GE(waited, c.at_least);
    EXPECT_LT(waited, c.below);
    // Each case releases its own client before the next case starts its server.
    client->release();
  }
}

// The descriptors of this process that a program it starts would inherit.
std::set<int> inheritable_fds() {
  // /proc/self/fd lists every descriptor this process has open, and the entry names are the
  // numbers.
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    // A descriptor fcntl cannot query is left out, and one marked close-on-exec would not be
    // inherited.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

// The sets are compared while the connection is still open and waiting. Any socket or other
// descriptor the client opened without close-on-exec would show up as new.
TEST_F(ClientTest, OpenConnectionIsNotInheritedByStartedPrograms) {
  StandInScript script;
  script.reply = StandInReply::kNever;
  auto stand_in = start(script);
  const std::set<int> before = inheritable_fds();
  auto client = build_https_client();
  ASSERT_TRUE(client.has_value());
  const Outcome outcome = deliver_for_outcome(*client, request_to(stand_in->port()), 300ms);
  EXPECT_FALSE(outcome.has_value());
  // The request has arrived and the connection is still open.
  ASSERT_EQ(stand_in->wait_for_requests(1).size(), 1u);
  EXPECT_EQ(inheritable_fds(), before);
  client->release();
}

// An outcome offered before wait_for begins must end the wait at once and then be returned by
// take. After abandon, a later offer is dropped and take is empty.
TEST(OutcomeSlotTest, OutcomeOfferedBeforeTheWaitIsNotLost) {
  OutcomeSlot slot;
  slot.offer(Reply{204});
  const auto started = std::chrono::steady_clock::now();
  slot.wait_for(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  const auto outcome = slot.take();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ((*outcome)->status, 204u);

  slot.abandon();
  slot.offer(Reply{200});
  EXPECT_FALSE(slot.take().has_value());
}

// Building a client starts exactly one thread and sets a 30-second timeout. After one delivery and
// a release, the thread count must settle back.
TEST_F(ClientTest, ReleaseLeavesNoThreadRunning) {
  auto stand_in = start({});
  const std::size_t threads_before = test_support::thread_count();
  {
    auto client = build_https_client();
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->timeout(), std::optional<std::chrono::nanoseconds>(30s));
    EXPECT_EQ(test_support::thread_count(), threads_before + 1);
    deliver_request(*client, request_to(stand_in->port()));
    client->release();
    EXPECT_EQ(test_support::thread_count_once_settled(threads_before), threads_before);
  }
  // The delivery made before release still reached the server.
  EXPECT_EQ(stand_in->requests().size(), 1u);
}

TEST_F(ClientTest, OwnAcceptHeaderIsKept) {
  auto stand_in = start({});
  auto request = request_to(stand_in->port());
  ASSERT_TRUE(request.has_value());
  request->set_header("accept", "application/json");
  ASSERT_TRUE(deliver(std::move(request)).has_value());
  const auto requests = stand_in->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\r\naccept: application/json\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].find("*/*"), std::string::npos);
}

// The case is skipped when no server can be bound on ::1. Otherwise the Host header must keep the
// brackets of the IPv6 literal.
TEST_F(ClientTest, IpV6Loopback) {
  StandInOptions options;
  options.address = "::1";
  options.cert_path = leaf_.cert_path;
  options.key_path = leaf_.key_path;
  std::unique_ptr<BotApiStandIn> stand_in;
  try {
    stand_in = std::make_unique<BotApiStandIn>(options);
  } catch (const std::exception& failure) {
    GTEST_SKIP() << "no IPv6 loopback here: " << failure.what();
  }
  StderrCapture capture;
  send_message_to("https://[::1]:" + std::to_string(stand_in->port()), settings::Telegram{kKey, 42},
                  "hi");
  EXPECT_EQ(capture.text(), "");
  const auto requests = stand_in->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\r\nhost: [::1]:"), std::string::npos) << requests[0];
}

// ---- Through a CONNECT proxy ----
// The proxy table is made once per process, so each case runs in a fresh copy of this binary
// whose environment names the proxy (ProxyChild below).

constexpr char kProxyChildMarker[] = "QUORVEL_PROXY_CHILD_ORIGIN";

// The child does nothing without the marker variable. With it, it sends one message to the origin
// the marker holds and leaves its output to the parent to judge.
TEST(ProxyChild, SendsOneMessage) {
  const char* origin = std::getenv(kProxyChildMarker);
  if (origin == nullptr) GTEST_SKIP() << "runs only as a child of the proxy tests";
  send_message_to(origin, settings::Telegram{kKey, 42}, "hi");
}

// How the proxy is named, and what the tunnel carries. The proxy's answers to CONNECT are
// judged in the tunnel's own tests.
struct ProxyCase {
  std::string name;
  std::string proxy_url_form;         // "%s" stands for 127.0.0.1:PORT
  std::string expected_connect_auth;  // the Proxy-Authorization line, or ""
  // The Bot API host in the request URL; the proxy reaches the stand-in at 127.0.0.1 whatever
  // it is, and the stand-in's certificate names both.
  std::string host = "localhost";
};

TEST_F(ClientTest, ThroughConnectProxy) {
  // With credentials in the userinfo, including a percent escape, the CONNECT head must carry the
  // fixed Basic line. A user without a password sends no Proxy-Authorization at all, and an IPv6
  // host keeps its brackets in the target.
  const ProxyCase cases[] = {
      {"plain", "%s", ""},
      {"http scheme", "http://%s", ""},
      {"credentials", "http://user:p%20ss@%s", "Proxy-Authorization: Basic dXNlcjpwIHNz\r\n"},
      {"user without password", "http://user@%s", ""},
      // Named in brackets in the CONNECT line, checked as the address in the certificate.
      {"IPv6 literal", "%s", "", "[::1]"},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto stand_in = start({});
    ConnectProxy proxy;
    std::string proxy_url = c.proxy_url_form;
    // The %s in the form is replaced with the proxy's loopback address and port.
    proxy_url.replace(proxy_url.find("%s"), 2, "127.0.0.1:" + std::to_string(proxy.port()));
    const std::string target = c.host + ":" + std::to_string(stand_in->port());
    // The child gets the marker and HTTPS_PROXY. The lowercase and NO_PROXY variables are listed
    // apart, so that only HTTPS_PROXY decides the route.
    const auto child = test_support::rerun_test_binary(
        "ProxyChild.SendsOneMessage",
        {{kProxyChildMarker, "https://" + target}, {"HTTPS_PROXY", proxy_url}},
        {"https_proxy", "NO_PROXY", "no_proxy"});
    EXPECT_EQ(child.exit_status, 0) << child.out;
    EXPECT_EQ(child.err, "");
    const auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    // Exactly one tunnel is expected, whose head names the target in both the CONNECT line and
    // Host, then the optional auth line, then the blank line.
    EXPECT_EQ(heads[0], "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" +
                            c.expected_connect_auth + "\r\n");
    EXPECT_EQ(stand_in->requests().size(), 1u);
  }
}

// NO_PROXY entries have spaces around them, and localhost must still match after trimming. The
// message goes straight to the server, and the proxy sees no head.
TEST_F(ClientTest, NoProxyListSendsDirectly) {
  auto stand_in = start({});
  ConnectProxy proxy;
  const auto child = test_support::rerun_test_binary(
      "ProxyChild.SendsOneMessage",
      {{kProxyChildMarker, "https://localhost:" + std::to_string(stand_in->port())},
       {"HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port())},
       {"NO_PROXY", " example.org , localhost "}},
      {"https_proxy", "no_proxy"});
  EXPECT_EQ(child.exit_status, 0) << child.out;
  EXPECT_EQ(child.err, "");
  EXPECT_TRUE(proxy.heads().empty());
  EXPECT_EQ(stand_in->requests().size(), 1u);
}

// An HTTPS_PROXY whose host no authority may hold is passed over, and https_proxy speaks. In a
// private network namespace, so that a faulty host is never looked up outside.
TEST_F(ClientTest, UnusableProxyValueLetsTheNextOneSpeak) {
  // Each value puts a character that no host may hold into the host. The run happens in a private
  // network with a hosts list holding only localhost, and it is skipped when no such namespace can
  // be made.
  for (const char* unusable : {"http://bad{host:3128", "http://bad<host:3128"}) {
    SCOPED_TRACE(unusable);
    const test_support::ChildAnswer run =
        test_support::run_in_private_network("127.0.0.1 localhost\n", [&] {
          auto stand_in = start({});
          ConnectProxy proxy;
          const auto child = test_support::rerun_test_binary(
              "ProxyChild.SendsOneMessage",
              {{kProxyChildMarker, "https://localhost:" + std::to_string(stand_in->port())},
               {"HTTPS_PROXY", unusable},
               {"https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())}},
              {"NO_PROXY", "no_proxy"});
          // The outcome is summarised as one text, so the printed output and both counts are
          // checked together outside the private network.
          return "printed [" + child.err + "], " + std::to_string(proxy.heads().size()) +
                 " tunnel, " + std::to_string(stand_in->requests().size()) + " request";
        });
    if (!run.ran) GTEST_SKIP() << run.answer;
    const std::string& result = run.answer;
    EXPECT_EQ(result, "printed [], 1 tunnel, 1 request");
  }
}

}  // namespace
}  // namespace quorvel::notify
