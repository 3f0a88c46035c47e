// End-to-end checks of the quorvel binary against hostile Bot API servers: a reply head sent a
// byte at a time, a mebibyte of headers, a reset in the TLS handshake, a server that speaks only
// TLS 1.0, redirects in a loop between two hosts, heads that announce bodies no reader could
// take, interim heads before the reply, and heads that bend the grammar as many servers do. Each
// run still ends at once with status 0, prints one line per failed message, restarts the service
// and never shows the bot key.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace quorvel::e2e {
namespace {

// Far above anything these servers need: a run that gets near it hangs.
constexpr std::uint64_t kHangBoundMs = 35000;

// A second Bot API host on 127.0.0.2:443, started inside the namespace before the run.
std::string second_stand_in(const std::string& name, const std::string& options) {
  return "\"$STAND_IN\" --address 127.0.0.2 --port 443 --cert " + name + ".pem --key " + name +
         ".key " + options + " > " + name + ".out 2>&1 &\n" +
         "for _ in $(seq 1 200); do grep -q listening " + name +
         ".out && break; sleep 0.05; done\n";
}

TEST_F(EndToEnd, HostileServersNeitherHangTheRunNorStopTheRestart) {
  const auto mirror = ca().issue("mirror", {.dns_names = {"mirror.example"}, .ip_addresses = {}});
  struct Case {
    const char* name;
    std::string env;
    WorkFiles files;
    std::string line;  // printed once for the notice and once for the report, or ""
    std::size_t requests;
  };
  const Case cases[] = {
      {"reply head a byte at a time", "BOT_REPLY=slow-head\n", {}, "", 2},
      {"a mebibyte of headers",
       "BOT_REPLY=huge-head\n",
       {},
       "error sending request: reading the reply failed: header limit exceeded\n",
       2},
      {"connection reset in the TLS handshake",
       "BOT_REPLY=reset-in-handshake\n",
       {},
       "error sending request: TLS handshake failed: Connection reset by peer\n",
       0},
      // The library's default security level refuses TLS 1.0's signatures.
      {"server speaking only TLS 1.0",
       "STAND_IN_ARGS=(--tls-version 1.0)\n",
       {},
       "error sending request: TLS handshake failed: legacy sigalg disallowed or unsupported\n",
       0},
      // The Bot API host and mirror.example redirect to each other: five requests of each
      // message's ten reach the Bot API host.
      {"redirects in a loop between two hosts",
       "BOT_REPLY=redirect:1000\nSTAND_IN_ARGS=(--location https://mirror.example/loop)\n"
       "HOSTS_EXTRA='127.0.0.2 mirror.example'\n",
       {{"mirror.pem", read_file(mirror.cert_path)},
        {"mirror.key", read_file(mirror.key_path)},
        {"pre_run.sh",
         second_stand_in("mirror",
                         "--reply redirect:1000 --location https://api.telegram.org/loop")}},
       "error following redirect: too many redirects\n",
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(settings_file("available + 1"), c.env, "", c.files);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.line + c.line);
    EXPECT_EQ(o.requests.size(), c.requests);
    EXPECT_LT(o.elapsed_ms, kHangBoundMs);
    // The restart still runs, and its child holds only the standard descriptors (3 is the
    // listing's own).
    EXPECT_NE(o.systemctl_log.find("args: [restart] [mariadb]\n"), std::string::npos)
        << o.systemctl_log;
    EXPECT_NE(o.systemctl_log.find("fds: 0 1 2 3 \n"), std::string::npos) << o.systemctl_log;
    for (const std::string& secret :
         {std::string(kBotKey), std::string("SECRET"), std::string("123456")}) {
      EXPECT_EQ(o.out.find(secret), std::string::npos) << o.out;
      EXPECT_EQ(o.err.find(secret), std::string::npos) << o.err;
    }
  }
}

// A reply's head is the reply whatever body it announces, and interim heads before it are
// skipped: both messages are delivered and nothing is printed.
TEST_F(EndToEnd, HeadsThatAnnounceOddBodiesOrComeAfterInterimOnesAreReplies) {
  const std::string ok = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n";
  struct Case {
    const char* name;
    std::string env;
    WorkFiles files;
    std::size_t requests;
  };
  const Case cases[] = {
      {"a body far too long to read",
       "STAND_IN_ARGS=(--reply-bytes reply)\n",
       {{"reply", ok + "Content-Length: 100000000\r\n\r\n{"}},
       2},
      {"length and chunked",
       "STAND_IN_ARGS=(--reply-bytes reply)\n",
       {{"reply", ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"}},
       2},
      {"two lengths",
       "STAND_IN_ARGS=(--reply-bytes reply)\n",
       {{"reply", ok + "Content-Length: 5\r\nContent-Length: 7\r\n\r\n"}},
       2},
      {"interim heads, then the reply",
       "STAND_IN_ARGS=(--interim-bytes interim)\n",
       {{"interim", interim}},
       2},
      // The alert's first request meets a redirect after the interim heads and follows it.
      {"interim heads, then a redirect",
       "BOT_REPLY=redirect:1\nSTAND_IN_ARGS=(--interim-bytes interim)\n",
       {{"interim", interim}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(settings_file("available + 1"), c.env, "", c.files);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(o.requests.size(), c.requests);
    EXPECT_EQ(o.requests.back().body,
              body_for(kSunflower + " `systemctl restart mariadb` *was Successful.*"));
    EXPECT_LT(o.elapsed_ms, kHangBoundMs);
  }
}

// Heads that servers send beside the strict grammar are replies too: a status line that ends
// right after the code, a later HTTP/1 minor version, lines that end in LF alone or in both
// kinds. Both messages are delivered and nothing is printed.
TEST_F(EndToEnd, StatusLinesWithoutReasonLaterMinorVersionsAndBareLineFeedsAreReplies) {
  struct Case {
    const char* name;
    std::string interim;
    std::string reply;
  };
  const Case cases[] = {
      {"no reason and no space after the code", "",
       "HTTP/1.1 200\r\ncontent-type: application/json\r\n\r\n{}"},
      {"HTTP/1.2", "", "HTTP/1.2 200 OK\r\ncontent-type: application/json\r\n\r\n{}"},
      {"lines that end in LF alone", "", "HTTP/1.1 200 OK\ncontent-type: application/json\n\n{}"},
      {"LF and CR LF mixed, after an interim head in LF", "HTTP/1.1 100 Continue\n\n",
       "HTTP/1.1 200\ncontent-type: application/json\r\ncontent-length: 2\n\r\n{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string env = "STAND_IN_ARGS=(--reply-bytes reply";
    WorkFiles files = {{"reply", c.reply}};
    if (!c.interim.empty()) {
      env += " --interim-bytes interim";
      files.emplace_back("interim", c.interim);
    }
    const Outcome o = run(settings_file("available + 1"), env + ")\n", "", files);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.messages(),
              (std::vector<std::string>{
                  body_for(alert_for(o.available) + " Restarting service..."),
                  body_for(kSunflower + " `systemctl restart mariadb` *was Successful.*")}));
    EXPECT_LT(o.elapsed_ms, kHangBoundMs);
  }
}

TEST_F(EndToEnd, ReplyHeadByteByByteStillDeliversBothMessages) {
  const Outcome o = run(settings_file("available + 1"), "BOT_REPLY=slow-head\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.messages(),
            (std::vector<std::string>{
                body_for(alert_for(o.available) + " Restarting service..."),
                body_for(kSunflower + " `systemctl restart mariadb` *was Successful.*")}));
}

}  // namespace
}  // namespace quorvel::e2e
