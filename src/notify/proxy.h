#pragma once

// Proxy selection from the environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY and their lower-case
// forms). The CONNECT tunnel through the chosen proxy is tunnel.h.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notify/url.h"

namespace quorvel::notify {

// One proxy named by the environment.
struct ProxyEntry {
  std::string scheme;      // "http" or "https": how the proxy itself is reached
  std::string authority;   // host and optional port as the URL parser writes them ("[::1]:3128")
  std::string host;        // the host to connect to: an IPv6 literal without its brackets
  std::uint16_t port = 0;  // the URL's port, else 80 for http and 443 for https
  // The Proxy-Authorization value ("Basic ..."), present when the proxy URL holds a password.
  // Secret: never print or log it.
  std::optional<std::string> credentials;
};

// The proxies of the process, by the scheme of the requests they carry.
struct ProxyTable {
  std::optional<ProxyEntry> http;
  std::optional<ProxyEntry> https;
};

// An IP address (prefix_length 32 or 128 and !is_network) or an IP network of a no-proxy list.
struct IpNoProxyEntry {
  bool is_ipv6 = false;
  std::array<std::uint8_t, 16> address{};  // network order; IPv4 uses the first 4 bytes
  unsigned prefix_length = 0;
  bool is_network = false;
};

// The hosts that are reached directly, in the order in which they were written.
struct NoProxyList {
  std::vector<IpNoProxyEntry> ips;
  std::vector<std::string> domains;  // trimmed, otherwise as written ("" and "*" included)
};

// Looks up one environment variable: its raw bytes, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The environment of the process, through getenv.
[[nodiscard]] std::optional<std::string> process_env(const char* name);

// The proxy entry that one variable's value gives, or nullopt when it is unusable (not UTF-8,
// blank, not a URL even with "http://" in front, a scheme other than http or https, a host
// written or parsed with characters that no authority may hold: '"', '{', '}', '`', '<', '>',
// '^', '|', blanks, control characters).
[[nodiscard]] std::optional<ProxyEntry> proxy_entry_from_value(std::string_view value);

// "Basic " and the Base64 form of user, ":" and password.
[[nodiscard]] std::string basic_credentials(std::string_view user, std::string_view password);

// Builds the proxy table from HTTP_PROXY/http_proxy (not read when REQUEST_METHOD is set) and
// HTTPS_PROXY/https_proxy, the upper-case name first. Never fails: unusable values are skipped.
[[nodiscard]] ProxyTable load_system_proxies(const EnvLookup& env);
[[nodiscard]] ProxyTable load_system_proxies();

// The process's proxy table, made from the environment at the first call (std::call_once) and
// kept until the process ends. Thread-safe.
[[nodiscard]] const ProxyTable& system_proxy_table();

// Parses a no-proxy value: pieces split at "," and trimmed; IP networks, IP addresses, and
// everything else as a domain entry. nullopt for an empty value or one that is not UTF-8.
[[nodiscard]] std::optional<NoProxyList> parse_no_proxy_list(std::string_view value);

// The no-proxy list of NO_PROXY (even when empty) or else no_proxy, as parse_no_proxy_list
// reads it. Never fails.
[[nodiscard]] std::optional<NoProxyList> read_no_proxy_list(const EnvLookup& env);
[[nodiscard]] std::optional<NoProxyList> read_no_proxy_list();

// True when host (without brackets) is to be reached directly: an IP host against the IP
// entries, any other host against the domain entries. Case-sensitive, byte for byte.
[[nodiscard]] bool no_proxy_matches(const NoProxyList& list, std::string_view host);

// The proxy to reach url through, or nullopt for a direct connection.
[[nodiscard]] std::optional<ProxyEntry> choose_proxy(const Url& url, const ProxyTable& table,
                                                     const std::optional<NoProxyList>& no_proxy);

}  // namespace quorvel::notify
