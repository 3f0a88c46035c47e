#include "notify/proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "notify/support/loopback_server.h"
#include "notify/support/test_ca.h"

namespace quorvel::notify {
namespace {

namespace asio = boost::asio;
using Env = std::map<std::string, std::string>;

EnvLookup lookup_in(const Env& env) {
  return [&env](const char* name) -> std::optional<std::string> {
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// Everything of an entry but its credentials, which are checked on their own.
std::string describe(const std::optional<ProxyEntry>& entry) {
  if (!entry) return "none";
  return entry->scheme + " " + entry->authority + " " + entry->host + " " +
         std::to_string(entry->port) + (entry->credentials ? " with credentials" : "");
}

TEST(LoadSystemProxies, ChoosesTheUsableVariableOfEachScheme) {
  const struct {
    Env env;
    std::string http;
    std::string https;
  } cases[] = {
      {{}, "none", "none"},
      {{{"HTTPS_PROXY", "127.0.0.1:3128"}}, "none", "http 127.0.0.1:3128 127.0.0.1 3128"},
      {{{"HTTPS_PROXY", "proxy.example:8080"}},
       "none",
       "http proxy.example:8080 proxy.example 8080"},
      {{{"HTTPS_PROXY", "localhost:3128"}}, "none", "http localhost:3128 localhost 3128"},
      {{{"HTTPS_PROXY", "https://secure.example"}},
       "none",
       "https secure.example secure.example 443"},
      {{{"HTTPS_PROXY", "http://Proxy.Example:80/some/path?q#f"}},
       "none",
       "http proxy.example proxy.example 80"},
      {{{"HTTPS_PROXY", "https://proxy.example:443"}},
       "none",
       "https proxy.example proxy.example 443"},
      {{{"HTTPS_PROXY", "http://[::1]:3128"}}, "none", "http [::1]:3128 ::1 3128"},
      {{{"HTTPS_PROXY", "  http://proxy.example:3128 \t"}},
       "none",
       "http proxy.example:3128 proxy.example 3128"},
      // Unusable upper-case values fall through to the lower-case variable.
      {{{"HTTPS_PROXY", "socks5://upper.example:1080"}, {"https_proxy", "lower.example:1"}},
       "none",
       "http lower.example:1 lower.example 1"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "lower.example:1"}},
       "none",
       "http lower.example:1 lower.example 1"},
      {{{"HTTPS_PROXY", " \t "}, {"https_proxy", "lower.example:1"}},
       "none",
       "http lower.example:1 lower.example 1"},
      {{{"HTTPS_PROXY", "http://bad\xff.example"}, {"https_proxy", "lower.example:1"}},
       "none",
       "http lower.example:1 lower.example 1"},
      {{{"HTTPS_PROXY", "exa mple:1"}, {"https_proxy", "lower.example:1"}},
       "none",
       "http lower.example:1 lower.example 1"},
      {{{"HTTPS_PROXY", "upper.example:2"}, {"https_proxy", "lower.example:1"}},
       "none",
       "http upper.example:2 upper.example 2"},
      // Hosts with characters that no authority may hold, as written or once decoded.
      {{{"HTTPS_PROXY", "bad{host:3128"}}, "none", "none"},
      {{{"HTTPS_PROXY", "socks5://bad<host:1080"}}, "none", "none"},
      {{{"HTTPS_PROXY", " \thttp://user:pw@bad<host:3128/path "}}, "none", "none"},
      {{{"HTTPS_PROXY", "http://bad%7Bhost:3128"}}, "none", "none"},
      // Characters an authority may hold.
      {{{"HTTPS_PROXY", "my_proxy:3128"}}, "none", "http my_proxy:3128 my_proxy 3128"},
      {{{"HTTPS_PROXY", "http://a~b!$&'()*+,;=c:1"}},
       "none",
       "http a~b!$&'()*+,;=c:1 a~b!$&'()*+,;=c 1"},
      {{{"HTTPS_PROXY", "socks5://upper.example:1080"}}, "none", "none"},
      {{{"HTTPS_PROXY", "file:///proxy"}}, "none", "none"},
      {{{"HTTPS_PROXY", "[::1"}}, "none", "none"},
      {{{"HTTP_PROXY", "http://plain.example:8080"}},
       "http plain.example:8080 plain.example 8080",
       "none"},
      {{{"http_proxy", "plain.example:8080"}},
       "http plain.example:8080 plain.example 8080",
       "none"},
      // Under CGI, HTTP_PROXY can come from a request header: neither http variable is read.
      {{{"REQUEST_METHOD", ""}, {"HTTP_PROXY", "a.example:1"}, {"https_proxy", "b.example:2"}},
       "none",
       "http b.example:2 b.example 2"},
      {{{"REQUEST_METHOD", "\xff"}, {"http_proxy", "a.example:1"}}, "none", "none"},
      {{{"HTTPS_PROXY", "http://user:pass@proxy.example:3128"}},
       "none",
       "http proxy.example:3128 proxy.example 3128 with credentials"},
      {{{"HTTPS_PROXY", "http://user@proxy.example:3128"}},
       "none",
       "http proxy.example:3128 proxy.example 3128"},
      {{{"HTTPS_PROXY", "http://user:@proxy.example:3128"}},
       "none",
       "http proxy.example:3128 proxy.example 3128"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.env) trace += name + "=" + value + " ";
    SCOPED_TRACE(trace);
    const ProxyTable table = load_system_proxies(lookup_in(c.env));
    EXPECT_EQ(describe(table.http), c.http);
    EXPECT_EQ(describe(table.https), c.https);
  }
}

// The URL Standard takes '{', '}', '"' and '`' into a domain, which no authority may hold; '<',
// '>', '^', '|' and a space make the URL fail, and "http://" in front would make "http" its host;
// a tab it would silently remove.
TEST(LoadSystemProxies, HostThatNoAuthorityMayHoldLetsTheNextVariableSpeak) {
  for (const char c : std::string_view("{}\"`<>^| \t")) {
    const std::string value = std::string("http://bad") + c + "host:3128";
    SCOPED_TRACE(value);
    const Env env = {{"HTTPS_PROXY", value}, {"https_proxy", "lower.example:1"}};
    EXPECT_EQ(describe(load_system_proxies(lookup_in(env)).https),
              "http lower.example:1 lower.example 1");
  }
}

TEST(LoadSystemProxies, CredentialsAreDecodedAndBase64Encoded) {
  const struct {
    std::string value;
    std::string credentials;
  } cases[] = {
      // "user:pa ss"
      {"http://user:pa%20ss@proxy.example:3128", "Basic dXNlcjpwYSBzcw=="},
      // ":secret"
      {"http://:secret@proxy.example", "Basic OnNlY3JldA=="},
      // "us\xc3\xa9r:p@ss:w" with the user written as UTF-8 and percent-encoded
      {"http://us%C3%A9r:p%40ss%3Aw@proxy.example", "Basic dXPDqXI6cEBzczp3"},
      // An invalid UTF-8 byte becomes U+FFFD: "u:\xef\xbf\xbd"
      {"http://u:%FF@proxy.example", "Basic dTrvv70="},
      // "a:b" (one and two padding characters elsewhere)
      {"http://a:b@proxy.example", "Basic YTpi"},
      {"http://ab:c@proxy.example", "Basic YWI6Yw=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::optional<ProxyEntry> entry = proxy_entry_from_value(c.value);
    ASSERT_TRUE(entry.has_value());
    ASSERT_TRUE(entry->credentials.has_value());
    EXPECT_EQ(*entry->credentials, c.credentials);
    EXPECT_EQ(entry->authority.find('@'), std::string::npos);
  }
}

TEST(BasicCredentials, EncodesUserColonPassword) {
  EXPECT_EQ(basic_credentials("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basic_credentials("", ""), "Basic Og==");
}

TEST(ReadNoProxyList, UpperCaseWinsEvenWhenEmpty) {
  const struct {
    Env env;
    std::optional<std::vector<std::string>> domains;
  } cases[] = {
      {{}, std::nullopt},
      {{{"no_proxy", "*"}}, std::vector<std::string>{"*"}},
      {{{"NO_PROXY", "upper.example"}, {"no_proxy", "*"}},
       std::vector<std::string>{"upper.example"}},
      // An empty NO_PROXY hides no_proxy.
      {{{"NO_PROXY", ""}, {"no_proxy", "*"}}, std::nullopt},
      {{{"NO_PROXY", "bad\xff"}, {"no_proxy", "lower.example"}},
       std::vector<std::string>{"lower.example"}},
      {{{"no_proxy", "bad\xff"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.env) trace += name + "=" + value + " ";
    SCOPED_TRACE(trace);
    const std::optional<NoProxyList> list = read_no_proxy_list(lookup_in(c.env));
    ASSERT_EQ(list.has_value(), c.domains.has_value());
    if (list) {
      EXPECT_EQ(list->domains, *c.domains);
    }
  }
}

TEST(ParseNoProxyList, SplitsTrimsAndSortsPiecesIntoIpAndDomainEntries) {
  const std::optional<NoProxyList> list = parse_no_proxy_list(
      " 10.0.0.0/8 , Example.com,::1,\t.foo.test , ,*,fd00::/8,10.0.0.1/33,1.2.3.4/x,1.2.3.4,");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->domains, (std::vector<std::string>{"Example.com", ".foo.test", "", "*",
                                                     "10.0.0.1/33", "1.2.3.4/x", ""}));
  ASSERT_EQ(list->ips.size(), 4u);
  EXPECT_TRUE(list->ips[0].is_network);
  EXPECT_EQ(list->ips[0].prefix_length, 8u);
  EXPECT_FALSE(list->ips[1].is_network);
  EXPECT_TRUE(list->ips[1].is_ipv6);
  EXPECT_TRUE(list->ips[2].is_network);
  EXPECT_TRUE(list->ips[2].is_ipv6);
  EXPECT_FALSE(list->ips[3].is_network);
  EXPECT_FALSE(list->ips[3].is_ipv6);

  EXPECT_FALSE(parse_no_proxy_list("").has_value());
}

TEST(ChooseProxy, NoProxyEntriesSendMatchingHostsDirect) {
  ProxyTable table;
  table.https = proxy_entry_from_value("http://proxy.example:3128");
  ASSERT_TRUE(table.https.has_value());
  const struct {
    std::string no_proxy;
    std::string url;
    bool direct;
  } cases[] = {
      {"*", "https://api.telegram.org/bot/x", true},
      // An IP host is compared with the IP entries only.
      {"*", "https://10.1.2.3/", false},
      {"telegram.org", "https://api.telegram.org/", true},
      {".telegram.org", "https://api.telegram.org/", true},
      {".telegram.org", "https://telegram.org/", true},
      {"telegram.org", "https://telegram.org/", true},
      {"api.telegram.org", "https://api.telegram.org/", true},
      // The last letters of a label are not a domain.
      {"gram.org", "https://api.telegram.org/", false},
      {".gram.org", "https://api.telegram.org/", false},
      {"org.", "https://api.telegram.org/", false},
      // Hosts are lower case; entries are compared byte for byte.
      {"TELEGRAM.ORG", "https://api.telegram.org/", false},
      {"  api.telegram.org\t, other.example", "https://api.telegram.org/", true},
      {"other.example,  api.telegram.org  ", "https://api.telegram.org/", true},
      // Ports play no part, neither in the URL nor in an entry.
      {"api.telegram.org", "https://api.telegram.org:8443/", true},
      {"api.telegram.org:443", "https://api.telegram.org/", false},
      {"", "https://api.telegram.org/", false},
      {",", "https://api.telegram.org/", false},
      {"10.0.0.0/8", "https://10.255.0.1/", true},
      {"10.0.0.0/8", "https://11.0.0.1/", false},
      {"10.1.2.3/8", "https://10.200.0.1/", true},
      {"0.0.0.0/0", "https://8.8.8.8/", true},
      {"192.168.1.0/31", "https://192.168.1.1/", true},
      {"192.168.1.0/31", "https://192.168.1.2/", false},
      {"127.0.0.1", "https://127.0.0.1:8443/", true},
      {"127.0.0.1", "https://127.0.0.2/", false},
      {"::1", "https://[::1]/", true},
      {"::1", "https://[::2]/", false},
      {"fd00::/8", "https://[fd12:3456::1]/", true},
      {"fd00::/8", "https://[fe80::1]/", false},
      {"10.0.0.0/8", "https://[::ffff:10.0.0.1]/", false},
      // Only the host text is compared: no look-up, and IP hosts ignore domain entries.
      {"127.0.0.0/8", "https://localhost/", false},
      {"localhost", "https://127.0.0.1/", false},
      {"[::1]", "https://[::1]/", false},
      // The URL parser writes IPv4 hosts in dotted decimal.
      {"127.0.0.1", "https://0x7f.1/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("NO_PROXY=" + c.no_proxy + " " + c.url);
    const std::optional<Url> url = parse_url(c.url);
    ASSERT_TRUE(url.has_value());
    const std::optional<ProxyEntry> chosen =
        choose_proxy(*url, table, parse_no_proxy_list(c.no_proxy));
    EXPECT_EQ(describe(chosen), c.direct ? "none" : describe(table.https));
  }
}

TEST(ChooseProxy, UsesTheEntryOfTheUrlsScheme) {
  ProxyTable table;
  table.http = proxy_entry_from_value("http://plain.example:1");
  const std::optional<Url> https = parse_url("https://api.telegram.org/");
  const std::optional<Url> http = parse_url("http://api.telegram.org/");
  const std::optional<Url> ws = parse_url("ws://api.telegram.org/");
  ASSERT_TRUE(https && http && ws);
  EXPECT_EQ(describe(choose_proxy(*https, table, std::nullopt)), "none");
  EXPECT_EQ(describe(choose_proxy(*http, table, std::nullopt)), describe(table.http));
  EXPECT_EQ(describe(choose_proxy(*ws, table, std::nullopt)), "none");
}

TEST(TunnelRequest, ExactBytes) {
  EXPECT_EQ(tunnel_request("api.telegram.org", 443, std::nullopt),
            "CONNECT api.telegram.org:443 HTTP/1.1\r\nHost: api.telegram.org:443\r\n\r\n");
  EXPECT_EQ(tunnel_request("[::1]", 8443, std::string("Basic YTpi")),
            "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"
            "Proxy-Authorization: Basic YTpi\r\n\r\n");
}

TEST(ClassifyTunnelAnswer, JudgesTheBytesReceivedSoFar) {
  const std::string full_200 = "HTTP/1.1 200 " + std::string(kTunnelBufferSize - 13, 'x');
  const struct {
    std::string received;
    TunnelState state;
    std::string_view failure;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", TunnelState::kOpen, ""},
      {"HTTP/1.0 200 OK\r\n\r\n", TunnelState::kOpen, ""},
      {"HTTP/1.1 200\r\n\r\n", TunnelState::kOpen, ""},
      {"HTTP/1.1 200 OK\r\nVia: x\r\n\r\n", TunnelState::kOpen, ""},
      {"HTTP/1.1 200 OK\r\n", TunnelState::kReadMore, ""},
      {"HTTP/1.1 200", TunnelState::kReadMore, ""},
      {"HTTP/1.1 200 OK\r\n\r\nextra", TunnelState::kReadMore, ""},
      {full_200, TunnelState::kFailed, kTunnelHeadersTooLongText},
      {full_200.substr(0, kTunnelBufferSize - 1), TunnelState::kReadMore, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", TunnelState::kFailed,
       kTunnelAuthRequiredText},
      {"HTTP/1.1 407", TunnelState::kFailed, kTunnelAuthRequiredText},
      {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", TunnelState::kFailed,
       kTunnelUnsuccessfulText},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", TunnelState::kFailed, kTunnelUnsuccessfulText},
      {"HTTP/1.1 20", TunnelState::kFailed, kTunnelUnsuccessfulText},
      {"H", TunnelState::kFailed, kTunnelUnsuccessfulText},
      {"http/1.1 200 OK\r\n\r\n", TunnelState::kFailed, kTunnelUnsuccessfulText},
      {"HTTP/2 200\r\n\r\n", TunnelState::kFailed, kTunnelUnsuccessfulText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received.substr(0, 60));
    const TunnelProgress progress = classify_tunnel_answer(c.received);
    EXPECT_EQ(progress.state, c.state);
    EXPECT_EQ(progress.failure, c.failure);
  }
}

// A stand-in proxy on loopback: reads the CONNECT request, then sends the given answer chunks
// with a pause between them, then closes.
class StandInProxy {
 public:
  explicit StandInProxy(std::vector<std::string> chunks)
      : chunks_(std::move(chunks)), server_([this](int fd) { serve(fd); }) {}

  [[nodiscard]] std::uint16_t port() const { return server_.port(); }
  [[nodiscard]] std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void serve(int fd) {
    std::string head = test_support::read_head(fd);
    {
      std::lock_guard lock(mutex_);
      request_ = std::move(head);
    }
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!test_support::send_all(fd, chunks_[i])) return;
    }
    // Give the client time to read before the close, so that reads and eof stay apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shutdown(fd, SHUT_WR);
  }

  std::vector<std::string> chunks_;
  std::mutex mutex_;
  std::string request_;
  test_support::LoopbackServer server_;  // last: stopped before the members it uses
};

// Runs open_tunnel on a TCP connection to port; nullopt when it did not finish in 10 seconds.
std::optional<tl::expected<void, std::string>> run_open_tunnel(
    std::uint16_t port, std::string host, std::uint16_t target_port,
    std::optional<std::string> credentials) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  std::optional<tl::expected<void, std::string>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome =
            co_await open_tunnel(socket, std::move(host), target_port, std::move(credentials));
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  return outcome;
}

TEST(OpenTunnel, AnswersOfStandInProxies) {
  std::string filler = "HTTP/1.1 200 OK\r\n";
  while (filler.size() < kTunnelBufferSize + 500) filler += "X-Filler: aaaaaaaaaaaaaaaa\r\n";
  const struct {
    std::string name;
    std::vector<std::string> chunks;
    std::string failure;  // "" for an open tunnel
  } cases[] = {
      {"200 in one read", {"HTTP/1.1 200 Connection established\r\n\r\n"}, ""},
      {"200 in two reads", {"HTTP/1.1 200 Connection established\r\n", "\r\n"}, ""},
      {"200 with headers in two reads", {"HTTP/1.1 200 OK\r\nVia: 1.1 x\r\n", "\r\n"}, ""},
      {"HTTP/1.0 200", {"HTTP/1.0 200 OK\r\n\r\n"}, ""},
      {"407",
       {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
       std::string(kTunnelAuthRequiredText)},
      {"HTTP/1.0 407",
       {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"},
       std::string(kTunnelUnsuccessfulText)},
      {"403", {"HTTP/1.1 403 Forbidden\r\n\r\n"}, std::string(kTunnelUnsuccessfulText)},
      {"fewer than 12 bytes",
       {"HTTP/1.1 20", "0 OK\r\n\r\n"},
       std::string(kTunnelUnsuccessfulText)},
      {"headers too long", {filler}, std::string(kTunnelHeadersTooLongText)},
      {"close without answer", {}, std::string(kTunnelEofText)},
      {"close after the status line", {"HTTP/1.1 200 OK\r\n"}, std::string(kTunnelEofText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInProxy proxy(c.chunks);
    const auto outcome = run_open_tunnel(proxy.port(), "api.telegram.org", 443, std::nullopt);
    ASSERT_TRUE(outcome.has_value()) << "open_tunnel did not finish";
    if (c.failure.empty()) {
      EXPECT_TRUE(outcome->has_value()) << outcome->error();
    } else {
      ASSERT_FALSE(outcome->has_value());
      EXPECT_EQ(outcome->error(), c.failure);
    }
    EXPECT_EQ(proxy.request(),
              "CONNECT api.telegram.org:443 HTTP/1.1\r\nHost: api.telegram.org:443\r\n\r\n");
  }
}

TEST(OpenTunnel, SendsCredentialsButNeverPutsThemInAFailure) {
  const std::optional<ProxyEntry> entry =
      proxy_entry_from_value("http://user:s%20cret@127.0.0.1:1");
  ASSERT_TRUE(entry && entry->credentials);
  StandInProxy proxy(
      {"HTTP/1.1 407 Proxy Authentication Required\r\n"
       "Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n"});
  const auto outcome = run_open_tunnel(proxy.port(), "[::1]", 8443, entry->credentials);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error(), "proxy authentication required");
  EXPECT_EQ(outcome->error().find("dXNlcjpzIGNyZXQ="), std::string::npos);
  EXPECT_EQ(outcome->error().find("cret"), std::string::npos);
  // "user:s cret"
  EXPECT_EQ(proxy.request(),
            "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"
            "Proxy-Authorization: Basic dXNlcjpzIGNyZXQ=\r\n\r\n");
}

TEST(OpenTunnel, WorksOverATlsConnectionToTheProxy) {
  test_support::TempDir dir;
  test_support::TestCa ca(dir.path());
  std::string received;
  std::mutex mutex;
  test_support::TlsLoopbackServer proxy(ca.issue("proxy", {{"proxy.test"}, {}}), [&](SSL* ssl) {
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int count = SSL_read(ssl, buffer, sizeof buffer);
      if (count <= 0) return;
      head.append(buffer, static_cast<std::size_t>(count));
    }
    {
      std::lock_guard lock(mutex);
      received = head;
    }
    const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    SSL_read(ssl, buffer, sizeof buffer);  // until the client closes
  });

  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.load_verify_file(ca.cert_path());
  context.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
  SSL_set_tlsext_host_name(stream.native_handle(), "proxy.test");
  SSL_set1_host(stream.native_handle(), "proxy.test");
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), proxy.port()});
  std::optional<tl::expected<void, std::string>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        outcome = co_await open_tunnel(stream, "api.telegram.org", 443, std::nullopt);
        stream.next_layer().close();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value()) << outcome->error();
  (void)proxy.wait_for_sessions(1);
  std::lock_guard lock(mutex);
  EXPECT_EQ(received,
            "CONNECT api.telegram.org:443 HTTP/1.1\r\nHost: api.telegram.org:443\r\n\r\n");
}

TEST(SystemProxyTable, IsMadeOnceAndKept) {
  const ProxyTable& first = system_proxy_table();
  const ProxyTable& second = system_proxy_table();
  EXPECT_EQ(&first, &second);
}

}  // namespace
}  // namespace quorvel::notify
