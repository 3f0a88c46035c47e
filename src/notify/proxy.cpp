#include "notify/proxy.h"

namespace quorvel::notify {

std::optional<std::string> process_env(const char* /*name*/) { return std::nullopt; }

std::optional<ProxyEntry> proxy_entry_from_value(std::string_view /*value*/) {
  return std::nullopt;
}

std::string basic_credentials(std::string_view /*user*/, std::string_view /*password*/) {
  return {};
}

ProxyTable load_system_proxies(const EnvLookup& /*env*/) { return {}; }
ProxyTable load_system_proxies() { return {}; }

const ProxyTable& system_proxy_table() {
  static const ProxyTable table;
  return table;
}

std::optional<NoProxyList> parse_no_proxy_list(std::string_view /*value*/) { return std::nullopt; }
std::optional<NoProxyList> read_no_proxy_list(const EnvLookup& /*env*/) { return std::nullopt; }
std::optional<NoProxyList> read_no_proxy_list() { return std::nullopt; }

bool no_proxy_matches(const NoProxyList& /*list*/, std::string_view /*host*/) { return false; }

std::optional<ProxyEntry> choose_proxy(const Url& /*url*/, const ProxyTable& /*table*/,
                                       const std::optional<NoProxyList>& /*no_proxy*/) {
  return std::nullopt;
}

std::string tunnel_request(std::string_view /*host*/, std::uint16_t /*port*/,
                           const std::optional<std::string>& /*credentials*/) {
  return {};
}

TunnelProgress classify_tunnel_answer(std::string_view /*received*/) {
  return {TunnelState::kFailed, kTunnelUnsuccessfulText};
}

std::string tunnel_io_failure_text(const boost::system::error_code& error) {
  return error.message();
}

}  // namespace quorvel::notify
