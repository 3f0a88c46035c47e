#pragma once

// The CONNECT tunnel through an HTTP proxy (RFC 9110 section 9.3.6): the request, the judgement
// of the proxy's answer, and the exchange over an open connection to the proxy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

namespace quorvel::notify {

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
