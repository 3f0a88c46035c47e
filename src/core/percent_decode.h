#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// https://url.spec.whatwg.org/#percent-decode: bytes, with each "%" followed by two hexadecimal
// digits (either case) replaced by the byte they name; any other "%" stays as it is. The result
// may hold any byte, NUL and invalid UTF-8 included.
[[nodiscard]] std::string percent_decode(std::string_view bytes);

}  // namespace quorvel
