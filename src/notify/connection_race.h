#pragma once

// Connecting to a server whose name gave several addresses, of one or both families, in the
// manner of Happy Eyeballs (RFC 8305) without its sorting: a host whose IPv6 route is broken
// still connects over IPv4 after a short delay rather than after every IPv6 attempt has failed.

#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

namespace quorvel::notify {

// How long the first address family has before an attempt on the other one starts beside it.
inline constexpr std::chrono::milliseconds kOtherFamilyDelay{300};

// Connects to one of endpoints, which keep the order the name lookup gave. The endpoints of
// the first one's family are tried one after another; when the list holds the other family
// too, its endpoints are tried one after another beside them, from kOtherFamilyDelay on or as
// soon as the first family has run out. The first socket to connect wins; the attempts still in
// flight are closed. Sockets are opened close-on-exec.
// REQUIRES: endpoints is not empty.
// Errors: the error of the last attempt that failed, once every attempt has failed.
[[nodiscard]] boost::asio::awaitable<
    tl::expected<boost::asio::ip::tcp::socket, boost::system::error_code>>
race_connect(std::vector<boost::asio::ip::tcp::endpoint> endpoints);

}  // namespace quorvel::notify
