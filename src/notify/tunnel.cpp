/*
 * Builds the CONNECT request and judges the proxy's answer for open_tunnel, which writes the
 * request, reads into a fixed buffer and calls classify_tunnel_answer after each read until the
 * tunnel opens or fails. Read and write errors become texts through tunnel_io_failure_text.
 */
#include "notify/tunnel.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "notify/tls.h"

namespace quorvel::notify {

std::string tunnel_request(std::string_view host, std::uint16_t port,
                           const std::optional<std::string>& credentials) {
  // The target serves both as the request target and as the Host value; host "example.org" with
  // port 443 gives "example.org:443".
  const std::string target = std::string(host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (credentials) request += "Proxy-Authorization: " + *credentials + "\r\n";
  request += "\r\n";
  return request;
}

TunnelProgress classify_tunnel_answer(std::string_view received) {
  // Only a 200 on HTTP/1.1 or HTTP/1.0 opens the tunnel, and only once the bytes so far end in the
  // empty line; until then reading goes on until the buffer is full.
  if (received.starts_with("HTTP/1.1 200") || received.starts_with("HTTP/1.0 200")) {
    if (received.ends_with("\r\n\r\n")) return {TunnelState::kOpen, {}};
    if (received.size() >= kTunnelBufferSize) {
      return {TunnelState::kFailed, kTunnelHeadersTooLongText};
    }
    return {TunnelState::kReadMore, {}};
  }
  // Any other start fails at once, even before the status line is complete; a 407 on HTTP/1.1 gets
  // its own text.
  if (received.starts_with("HTTP/1.1 407")) {
    return {TunnelState::kFailed, kTunnelAuthRequiredText};
  }
  return {TunnelState::kFailed, kTunnelUnsuccessfulText};
}

std::string tunnel_io_failure_text(const boost::system::error_code& error) {
  // An orderly close and a TLS close without close_notify both mean the proxy hung up during the
  // exchange.
  if (error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated) {
    return std::string(kTunnelEofText);
  }
  if (error.category() == boost::asio::error::get_ssl_category()) {
    // The library's reason text without its module name.
    std::string text = tls_failure_text(nullptr, static_cast<unsigned int>(error.value()));
    if (!text.empty()) return text;
  }
  return error.message();
}

}  // namespace quorvel::notify
