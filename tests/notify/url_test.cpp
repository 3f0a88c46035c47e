#include "notify/url.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorvel::notify {
namespace {

constexpr const char* kBotBase = "https://api.telegram.org/bot";

TEST(ParseUrl, BotApiUrlWithOrdinaryKey) {
  const std::optional<Url> url = parse_url("https://api.telegram.org/bot123:AAF-x_y/sendMessage");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "api.telegram.org");
  EXPECT_EQ(url->host_type, HostType::kDomain);
  EXPECT_EQ(url->port, std::nullopt);
  EXPECT_EQ(url->port_or_default(), 443);
  EXPECT_EQ(url->pathname(), "/bot123:AAF-x_y/sendMessage");
  EXPECT_EQ(url->request_target(), "/bot123:AAF-x_y/sendMessage");
  EXPECT_EQ(url->href(), "https://api.telegram.org/bot123:AAF-x_y/sendMessage");
}

// What the characters of a bot key do to the request URL.
TEST(ParseUrl, BotApiUrlWithOddKeys) {
  struct Case {
    std::string key;
    std::string pathname;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  const Case cases[] = {
      {"1:a b", "/bot1:a%20b/sendMessage", std::nullopt, std::nullopt},
      {"1:a?b", "/bot1:a", "b/sendMessage", std::nullopt},
      {"1:a#b", "/bot1:a", std::nullopt, "b/sendMessage"},
      {"1:a#b?c", "/bot1:a", std::nullopt, "b?c/sendMessage"},
      {"1:a\nb", "/bot1:ab/sendMessage", std::nullopt, std::nullopt},
      {"1:a\tb\r", "/bot1:ab/sendMessage", std::nullopt, std::nullopt},
      {"1:a/b", "/bot1:a/b/sendMessage", std::nullopt, std::nullopt},
      {"1:a\\b", "/bot1:a/b/sendMessage", std::nullopt, std::nullopt},
      {"1/../../x", "/x/sendMessage", std::nullopt, std::nullopt},
      {"1/./x/%2e%2E/y", "/bot1/y/sendMessage", std::nullopt, std::nullopt},
      {"k\"<>`{}^%", "/botk%22%3C%3E%60%7B%7D%5E%/sendMessage", std::nullopt, std::nullopt},
      {"\xC3\xA9", "/bot%C3%A9/sendMessage", std::nullopt, std::nullopt},
      // Bytes that are not UTF-8 are read as U+FFFD.
      {"\xFF", "/bot%EF%BF%BD/sendMessage", std::nullopt, std::nullopt},
      {"", "/bot/sendMessage", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::optional<Url> url = parse_url(kBotBase + c.key + "/sendMessage");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "api.telegram.org");
    EXPECT_EQ(url->pathname(), c.pathname);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
    EXPECT_EQ(url->request_target(), c.pathname + (c.query ? "?" + *c.query : ""));
  }
}

TEST(ParseUrl, ResolvesLocationAgainstTheRequestUrl) {
  const std::optional<Url> base = parse_url("https://api.telegram.org/bot1/sendMessage?x=1#f");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"https://other.example/p", "https://other.example/p"},
      {"HTTP://Other.Example:80/p", "http://other.example/p"},
      {"next", "https://api.telegram.org/bot1/next"},
      {"../up", "https://api.telegram.org/up"},
      {"/root?y", "https://api.telegram.org/root?y"},
      {"//other/x", "https://other/x"},
      {"\\\\other\\x", "https://other/x"},
      {"?q=2", "https://api.telegram.org/bot1/sendMessage?q=2"},
      {"#g", "https://api.telegram.org/bot1/sendMessage?x=1#g"},
      {"", "https://api.telegram.org/bot1/sendMessage?x=1"},
      {"  /trimmed\t ", "https://api.telegram.org/trimmed"},
      {"https:rel", "https://api.telegram.org/bot1/rel"},
  };
  for (const auto& [location, href] : cases) {
    SCOPED_TRACE(location);
    const std::optional<Url> url = parse_url(location, &*base);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), href);
  }
  EXPECT_EQ(parse_url("https://", &*base), std::nullopt);
  EXPECT_EQ(parse_url("http://[::1", &*base), std::nullopt);
}

TEST(ParseUrl, RelativeReferenceWithoutBaseFails) {
  EXPECT_EQ(parse_url("/sendMessage"), std::nullopt);
  EXPECT_EQ(parse_url("10.0.0.1:3128"), std::nullopt);
  EXPECT_EQ(parse_url(""), std::nullopt);
}

// Proxy variables: a bare "host:port" reads as a scheme with an opaque path and no host.
TEST(ParseUrl, ProxyValues) {
  const std::optional<Url> bare = parse_url("localhost:3128");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->scheme, "localhost");
  EXPECT_EQ(bare->host, std::nullopt);
  EXPECT_TRUE(bare->has_opaque_path);
  EXPECT_EQ(bare->pathname(), "3128");
  EXPECT_EQ(bare->href(), "localhost:3128");

  const std::optional<Url> retried = parse_url("http://localhost:3128");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->host_and_port(), "localhost:3128");
  EXPECT_EQ(retried->port_or_default(), 3128);

  const std::optional<Url> ip = parse_url("http://10.0.0.1:3128");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->host, "10.0.0.1");
  EXPECT_EQ(ip->host_type, HostType::kIpv4);

  const std::optional<Url> socks = parse_url("socks5://h:1080");
  ASSERT_TRUE(socks);
  EXPECT_EQ(socks->scheme, "socks5");
  EXPECT_EQ(socks->host, "h");
  EXPECT_EQ(socks->host_type, HostType::kOpaque);
  EXPECT_EQ(socks->port, 1080);
  EXPECT_EQ(socks->port_or_default(), 1080);

  const std::optional<Url> credentials = parse_url("http://user:p%40ss@proxy:8080");
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->username, "user");
  EXPECT_EQ(credentials->password, "p%40ss");
  EXPECT_EQ(credentials->host_and_port(), "proxy:8080");
  EXPECT_EQ(credentials->href(), "http://user:p%40ss@proxy:8080/");

  const std::optional<Url> raw = parse_url("http://us er:p@ss:w@proxy");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->username, "us%20er");
  EXPECT_EQ(raw->password, "p%40ss%3Aw");

  const std::optional<Url> user_only = parse_url("https://user@proxy:443");
  ASSERT_TRUE(user_only);
  EXPECT_EQ(user_only->username, "user");
  EXPECT_EQ(user_only->password, "");
  EXPECT_EQ(user_only->port, std::nullopt);
  EXPECT_EQ(user_only->host_and_port(), "proxy");
}

TEST(ParseUrl, Ipv6Host) {
  const std::optional<Url> url = parse_url("http://[0:0::1]:3128/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->hostname(), "[::1]");
  EXPECT_EQ(url->host_type, HostType::kIpv6);
  EXPECT_EQ(url->host_and_port(), "[::1]:3128");
}

TEST(ParseUrl, PortOrDefault) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"https://h/", 443},           {"http://h/", 80},           {"https://h:8443/", 8443},
      {"https://h:443/", 443},       {"wss://h/", 443},           {"ftp://h/", 21},
      {"socks5://h/", std::nullopt}, {"file:///x", std::nullopt}, {"http://h:0/", 0},
  };
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE(text);
    const std::optional<Url> url = parse_url(text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->port_or_default(), port);
  }
  EXPECT_EQ(parse_url("http://h:65536/"), std::nullopt);
  EXPECT_TRUE(parse_url("http://h:65535/"));
}

TEST(ParseUrl, RequestTarget) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/a/b?x=1#f", "/a/b?x=1"}, {"https://h", "/"},         {"https://h/?", "/?"},
      {"https://h/p?a b", "/p?a%20b"},     {"https://h/p#only", "/p"},
  };
  for (const auto& [text, target] : cases) {
    SCOPED_TRACE(text);
    const std::optional<Url> url = parse_url(text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->request_target(), target);
  }
}

TEST(ParseHost, Forms) {
  const std::pair<const char*, std::optional<std::string>> special[] = {
      {"Api.Telegram.ORG", "api.telegram.org"},
      {"0x7f.1", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"127.0.0.1.", "127.0.0.1"},
      {"4294967295", "255.255.255.255"},
      {"4294967296", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2.3.09", std::nullopt},
      {"foo.09", std::nullopt},
      {"[::ffff:192.168.0.1]", "[::ffff:c0a8:1]"},
      {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
      {"[1::2::3]", std::nullopt},
      {"B\xC3\xBC"
       "cher.de",
       "xn--bcher-kva.de"},
      {"a%2Eb", "a.b"},
      {"a b", std::nullopt},
      {"a%00b", std::nullopt},
  };
  for (const auto& [input, host] : special) {
    SCOPED_TRACE(input);
    EXPECT_EQ(parse_host(input, false), host);
  }
  const std::pair<const char*, std::optional<std::string>> opaque[] = {
      {"H%41st", "H%41st"},  {"\xC3\xA9", "%C3%A9"}, {"", ""},
      {"a b", std::nullopt}, {"a<b", std::nullopt},
  };
  for (const auto& [input, host] : opaque) {
    SCOPED_TRACE(input);
    EXPECT_EQ(parse_host(input, true), host);
  }
}

}  // namespace
}  // namespace quorvel::notify
