// The proxy variables and the no-proxy list: the pieces of the input between NUL bytes are the
// values of HTTPS_PROXY, http_proxy, NO_PROXY and a request URL; the proxy chosen for the URL
// gets its CONNECT request written.

#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "notify/proxy.h"
#include "notify/tunnel.h"
#include "notify/url.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> pieces = fuzz::split_at_nul(fuzz::as_text(data, size));
  const auto piece = [&pieces](std::size_t i) -> std::optional<std::string> {
    if (i < pieces.size()) return pieces[i];
    return std::nullopt;
  };
  const notify::EnvLookup env = [&piece](const char* name) -> std::optional<std::string> {
    const std::string_view n = name;
    if (n == "HTTPS_PROXY") return piece(0);
    if (n == "http_proxy") return piece(1);
    if (n == "NO_PROXY") return piece(2);
    return std::nullopt;
  };
  const notify::ProxyTable table = notify::load_system_proxies(env);
  for (const auto* entry : {&table.http, &table.https}) {
    if (!entry->has_value()) continue;
    QUORVEL_FUZZ_CHECK((*entry)->scheme == "http" || (*entry)->scheme == "https");
    QUORVEL_FUZZ_CHECK(!(*entry)->authority.empty());
    // Only what an authority may hold, so that the CONNECT line and its Host are well formed.
    QUORVEL_FUZZ_CHECK((*entry)->authority.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                           "-._~%!$&'()*+,;=:[]") == std::string::npos);
  }
  const std::optional<notify::NoProxyList> no_proxy = notify::read_no_proxy_list(env);

  const std::string target = piece(3).value_or("https://api.telegram.org/");
  const std::optional<notify::Url> url = notify::parse_url(target);
  if (!url) return 0;
  if (no_proxy && url->host) {
    std::string host = *url->host;
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    (void)notify::no_proxy_matches(*no_proxy, host);
  }
  if (const auto proxy = notify::choose_proxy(*url, table, no_proxy)) {
    const std::string request = notify::tunnel_request(
        url->host.value_or(""), url->port_or_default().value_or(443), proxy->credentials);
    QUORVEL_FUZZ_CHECK(request.rfind("CONNECT ", 0) == 0);
    QUORVEL_FUZZ_CHECK(request.size() >= 4 && request.substr(request.size() - 4) == "\r\n\r\n");
  }
  return 0;
}
