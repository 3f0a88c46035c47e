#include "notify/proxy.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorvel::notify {
namespace {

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

TEST(SystemProxyTable, IsMadeOnceAndKept) {
  const ProxyTable& first = system_proxy_table();
  const ProxyTable& second = system_proxy_table();
  EXPECT_EQ(&first, &second);
}

}  // namespace
}  // namespace quorvel::notify
