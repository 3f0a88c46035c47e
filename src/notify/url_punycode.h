#pragma once

// Punycode (RFC 3492) for IDNA labels. Private to the URL parser.

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::notify::url_internal {

// The Punycode form of the code points, without the "xn--" prefix; nullopt on overflow.
[[nodiscard]] std::optional<std::string> punycode_encode(std::u32string_view input);

// The code points that the Punycode text (without "xn--") encodes; nullopt when it is not
// valid Punycode.
[[nodiscard]] std::optional<std::u32string> punycode_decode(std::string_view input);

}  // namespace quorvel::notify::url_internal
