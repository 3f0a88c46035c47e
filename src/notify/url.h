#pragma once

// A URL parser and serializer following the WHATWG URL Standard
// (https://url.spec.whatwg.org/).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::notify {

enum class HostType { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

// A parsed URL record (https://url.spec.whatwg.org/#concept-url). Texts are stored in the
// Standard's serialized forms: username, password, path, query and fragment already
// percent-encoded; host serialized (IPv6 between brackets).
struct Url {
  std::string scheme;  // ASCII lower case, without the ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialized host; "" is the empty host; nullopt is none
  HostType host_type = HostType::kEmpty;
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
  bool has_opaque_path = false;
  std::vector<std::string> path;  // segments; with an opaque path, exactly one element
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // https://url.spec.whatwg.org/#special-scheme
  [[nodiscard]] bool is_special() const;
  // The URL serializer (https://url.spec.whatwg.org/#concept-url-serializer): the href.
  [[nodiscard]] std::string href() const;

  // The URL API getters, as the Standard's URL class defines them.
  [[nodiscard]] std::string protocol() const;       // scheme + ":"
  [[nodiscard]] std::string host_and_port() const;  // the "host" getter
  [[nodiscard]] std::string hostname() const;       // serialized host or ""
  [[nodiscard]] std::string port_text() const;      // "" when no port
  [[nodiscard]] std::string pathname() const;
  [[nodiscard]] std::string search() const;  // "?" + query, or "" when null or empty
  [[nodiscard]] std::string hash() const;    // "#" + fragment, or "" when null or empty

  // The port, else the special scheme's default port (443 for https, 80 for http, ...).
  [[nodiscard]] std::optional<std::uint16_t> port_or_default() const;
  // The origin-form request target of HTTP: the path, then "?" and the query when present.
  [[nodiscard]] std::string request_target() const;
};

// The basic URL parser with an optional base URL (used to resolve relative references such as
// a redirect's Location). nullopt when the input is not a URL (validation errors that are not
// failures are ignored).
[[nodiscard]] std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The host parser (https://url.spec.whatwg.org/#concept-host-parser), with is_opaque telling
// whether the URL's scheme is not special. Returns the serialized host, or nullopt on failure.
[[nodiscard]] std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace quorvel::notify
