#include "notify/proxy.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <mutex>

#include <openssl/evp.h>

#include "core/ascii.h"
#include "core/percent_decode.h"
#include "core/utf8.h"
#include "core/white_space.h"

namespace quorvel::notify {
namespace {

// Strips the brackets of an IPv6 literal, as hosts are compared and connected to without them.
std::string_view strip_brackets(std::string_view host) {
  if (host.empty() || host.front() != '[') return host;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

// An IP address in strict text form (IPv4 dotted decimal, or IPv6), as inet_pton reads it.
std::optional<IpNoProxyEntry> parse_ip_address(std::string_view text) {
  const std::string zero_terminated(text);
  IpNoProxyEntry entry;
  if (inet_pton(AF_INET, zero_terminated.c_str(), entry.address.data()) == 1) {
    entry.prefix_length = 32;
    return entry;
  }
  if (inet_pton(AF_INET6, zero_terminated.c_str(), entry.address.data()) == 1) {
    entry.is_ipv6 = true;
    entry.prefix_length = 128;
    return entry;
  }
  return std::nullopt;
}

// An address, "/" and a prefix length in decimal no longer than the address.
std::optional<IpNoProxyEntry> parse_ip_network(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IpNoProxyEntry> entry = parse_ip_address(text.substr(0, slash));
  const std::string_view digits = text.substr(slash + 1);
  if (!entry || digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned length = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<unsigned>(c - '0');
  }
  if (length > entry->prefix_length) return std::nullopt;
  entry->prefix_length = length;
  entry->is_network = true;
  return entry;
}

bool ip_entry_matches(const IpNoProxyEntry& entry, const IpNoProxyEntry& host) {
  if (entry.is_ipv6 != host.is_ipv6) return false;
  const unsigned full_bytes = entry.prefix_length / 8;
  for (unsigned i = 0; i < full_bytes; ++i) {
    if (entry.address[i] != host.address[i]) return false;
  }
  const unsigned rest = entry.prefix_length % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (entry.address[full_bytes] & mask) == (host.address[full_bytes] & mask);
}

bool domain_entry_matches(std::string_view entry, std::string_view host) {
  if (entry == host || entry == "*") return true;
  if (!entry.empty() && entry.front() == '.' && entry.substr(1) == host) return true;
  if (host.size() > entry.size() && host.ends_with(entry)) {
    return (!entry.empty() && entry.front() == '.') || host[host.size() - entry.size() - 1] == '.';
  }
  return false;
}

bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// The host of a proxy value as it is written: after "scheme://" when the value begins so, after
// any user information, before the port, path, query or fragment. C0 controls and spaces at
// both ends are left out first, as the URL parser leaves them out.
std::string_view written_host(std::string_view value) {
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!value.empty() && is_c0_or_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_c0_or_space(value.back())) value.remove_suffix(1);
  // https://url.spec.whatwg.org/#scheme-state
  std::size_t colon = 0;
  while (colon < value.size() &&
         (colon == 0 ? is_ascii_alpha(value[0]) : is_scheme_char(value[colon]))) {
    ++colon;
  }
  const auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  if (colon > 0 && colon + 1 < value.size() && value[colon] == ':' && is_slash(value[colon + 1])) {
    value.remove_prefix(colon + 1);
    while (!value.empty() && is_slash(value.front())) value.remove_prefix(1);
  }
  value = value.substr(0, value.find_first_of("/?#\\"));
  if (const std::size_t at = value.rfind('@'); at != std::string_view::npos) {
    value.remove_prefix(at + 1);
  }
  if (value.starts_with('[')) return value.substr(0, value.find(']') + 1);
  return value.substr(0, value.find(':'));
}

// '"', '{', '}', '`', '<', '>', '^', '|', blanks and other control characters: none of them
// may stand in an authority.
bool holds_non_authority_character(std::string_view host) {
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F ||
        std::string_view("\"{}`<>^|").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// https://www.rfc-editor.org/rfc/rfc3986#section-3.2 without user information: unreserved
// characters, percent-encodings, sub-delimiters, ":" and the brackets of an IP literal. A domain
// may hold more by the URL Standard ('"', '`', '{', '}'), but no such authority can be asked
// for in a CONNECT line or a Host header.
bool is_valid_authority(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (is_ascii_alpha(c) || is_ascii_digit(c)) continue;
    if (std::string_view("-._~%!$&'()*+,;=:[]").find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<ProxyEntry> proxy_from_variable(const EnvLookup& env, const char* name) {
  const std::optional<std::string> value = env(name);
  if (!value) return std::nullopt;
  return proxy_entry_from_value(*value);
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<ProxyEntry> proxy_entry_from_value(std::string_view value) {
  if (!is_valid_utf8(value) || trim_white_space(value).empty()) return std::nullopt;
  // Whatever the URL parser makes of it: it takes '{' into a domain, and it refuses '<' or a
  // space, after which "http://" in front would make the scheme the host
  // ("http://bad<host:3128" would name a proxy "http" at port 80).
  if (holds_non_authority_character(written_host(value))) return std::nullopt;
  std::optional<Url> url = parse_url(value);
  if (!url || !url->host) {
    // A bare "host:port" or "address:port" names an http proxy.
    url = parse_url("http://" + std::string(value));
    if (!url || !url->host) return std::nullopt;
  }
  if (url->scheme != "http" && url->scheme != "https") return std::nullopt;
  if (url->host->empty()) return std::nullopt;

  ProxyEntry entry;
  entry.scheme = url->scheme;
  entry.authority = url->host_and_port();
  if (!is_valid_authority(entry.authority)) return std::nullopt;
  entry.host = std::string(strip_brackets(*url->host));
  entry.port = url->port.value_or(url->scheme == "https" ? 443 : 80);
  if (!url->password.empty()) {
    entry.credentials = basic_credentials(utf8_lossy(percent_decode(url->username)),
                                          utf8_lossy(percent_decode(url->password)));
  }
  return entry;
}

std::string basic_credentials(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  // RFC 4648 section 4: four output characters for every three bytes, padded, plus a NUL.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(plain.data()),
                                     static_cast<int>(plain.size()));
  encoded.resize(static_cast<std::size_t>(length));
  OPENSSL_cleanse(plain.data(), plain.size());
  return "Basic " + encoded;
}

ProxyTable load_system_proxies(const EnvLookup& env) {
  ProxyTable table;
  // Under CGI, HTTP_PROXY may come from a client's "Proxy:" request header.
  if (!env("REQUEST_METHOD")) {
    table.http = proxy_from_variable(env, "HTTP_PROXY");
    if (!table.http) table.http = proxy_from_variable(env, "http_proxy");
  }
  table.https = proxy_from_variable(env, "HTTPS_PROXY");
  if (!table.https) table.https = proxy_from_variable(env, "https_proxy");
  return table;
}

ProxyTable load_system_proxies() { return load_system_proxies(process_env); }

const ProxyTable& system_proxy_table() {
  static std::once_flag once;
  static ProxyTable* table = nullptr;
  // Kept until the process ends; never destroyed, so no exit-time order matters.
  std::call_once(once, [] { table = new ProxyTable(load_system_proxies()); });
  return *table;
}

std::optional<NoProxyList> parse_no_proxy_list(std::string_view value) {
  if (value.empty() || !is_valid_utf8(value)) return std::nullopt;
  NoProxyList list;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view piece = trim_white_space(value.substr(0, comma));
    if (std::optional<IpNoProxyEntry> network = parse_ip_network(piece)) {
      list.ips.push_back(*network);
    } else if (std::optional<IpNoProxyEntry> address = parse_ip_address(piece)) {
      list.ips.push_back(*address);
    } else {
      list.domains.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return list;
}

std::optional<NoProxyList> read_no_proxy_list(const EnvLookup& env) {
  std::optional<std::string> value = env("NO_PROXY");
  if (!value || !is_valid_utf8(*value)) {
    value = env("no_proxy");
    if (value && !is_valid_utf8(*value)) value.reset();
  }
  if (!value) return std::nullopt;
  return parse_no_proxy_list(*value);
}

std::optional<NoProxyList> read_no_proxy_list() { return read_no_proxy_list(process_env); }

bool no_proxy_matches(const NoProxyList& list, std::string_view host) {
  if (const std::optional<IpNoProxyEntry> address = parse_ip_address(host)) {
    for (const IpNoProxyEntry& entry : list.ips) {
      if (ip_entry_matches(entry, *address)) return true;
    }
    return false;
  }
  for (const std::string& entry : list.domains) {
    if (domain_entry_matches(entry, host)) return true;
  }
  return false;
}

std::optional<ProxyEntry> choose_proxy(const Url& url, const ProxyTable& table,
                                       const std::optional<NoProxyList>& no_proxy) {
  const std::string_view host = strip_brackets(url.host ? std::string_view(*url.host) : "");
  if (no_proxy && no_proxy_matches(*no_proxy, host)) return std::nullopt;
  if (url.scheme == "http") return table.http;
  if (url.scheme == "https") return table.https;
  return std::nullopt;
}

}  // namespace quorvel::notify
