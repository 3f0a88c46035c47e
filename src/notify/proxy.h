#pragma once

// Proxy selection from the environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY and their lower-case
// forms) and the CONNECT tunnel through an HTTP proxy.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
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

// The CONNECT request for host:port, with a Proxy-Authorization line when credentials are given.
// The result holds the credentials: never print or log it.
[[nodiscard]] std::string tunnel_request(std::string_view host, std::uint16_t port,
                                         const std::optional<std::string>& credentials);

inline constexpr std::size_t kTunnelBufferSize = 8192;
inline constexpr std::string_view kTunnelEofText = "unexpected eof while tunneling";
inline constexpr std::string_view kTunnelHeadersTooLongText = "proxy headers too long for tunnel";
inline constexpr std::string_view kTunnelAuthRequiredText = "proxy authentication required";
inline constexpr std::string_view kTunnelUnsuccessfulText = "unsuccessful tunnel";

enum class TunnelState { kOpen, kReadMore, kFailed };

struct TunnelProgress {
  TunnelState state = TunnelState::kReadMore;
  std::string_view failure;  // one of the texts above when state is kFailed
};

// Judges the proxy's answer after a read that brought at least one byte; received is every
// byte so far (at most kTunnelBufferSize).
[[nodiscard]] TunnelProgress classify_tunnel_answer(std::string_view received);

// The failure text of a read or write error on the proxy connection.
[[nodiscard]] std::string tunnel_io_failure_text(const boost::system::error_code& error);

// GCC 12 pairs the coroutine frame's class-specific operator new and delete wrongly when it warns
// about them (seen with the sanitizers on); the frame is allocated and freed by Asio's own pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Writes the CONNECT request on stream, a connection to the proxy (a TCP socket or a TLS stream
// over one), and reads the answer. On success the stream is a tunnel to host:port. host is the
// request URL's host as the URL writes it. Never throws for I/O errors; failures are texts
// without URL or credentials.
template <class AsyncStream>
boost::asio::awaitable<tl::expected<void, std::string>> open_tunnel(
    AsyncStream& stream, std::string host, std::uint16_t port,
    std::optional<std::string> credentials) {
  namespace asio = boost::asio;
  const std::string request = tunnel_request(host, port, credentials);
  auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(request),
                                                           asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_error) co_return tl::unexpected(tunnel_io_failure_text(write_error));

  std::array<char, kTunnelBufferSize> buffer;
  std::size_t received = 0;
  for (;;) {
    auto [read_error, count] = co_await stream.async_read_some(
        asio::buffer(buffer.data() + received, buffer.size() - received),
        asio::as_tuple(asio::use_awaitable));
    if (count == 0) {
      co_return tl::unexpected(read_error ? tunnel_io_failure_text(read_error)
                                          : std::string(kTunnelEofText));
    }
    received += count;
    const TunnelProgress progress = classify_tunnel_answer({buffer.data(), received});
    if (progress.state == TunnelState::kOpen) co_return tl::expected<void, std::string>{};
    if (progress.state == TunnelState::kFailed) {
      co_return tl::unexpected(std::string(progress.failure));
    }
  }
}
#pragma GCC diagnostic pop

}  // namespace quorvel::notify
