#pragma once

// Percent-encoding as the URL Standard defines it
// (https://url.spec.whatwg.org/#percent-encoded-bytes); the decoding is core/percent_decode.h.
// Private to the URL parser.

#include <string>
#include <string_view>

namespace quorvel::notify::url_internal {

// https://url.spec.whatwg.org/#percent-encode-sets: each set contains the one before it,
// except that the fragment set and the query set both build on the C0 control set.
enum class EncodeSet {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
  kComponent,
};

// True when code point c is in the percent-encode set.
[[nodiscard]] bool in_encode_set(char32_t c, EncodeSet set);

// https://url.spec.whatwg.org/#utf-8-percent-encode: appends c to out, as "%XX" for each byte
// of its UTF-8 form when c is in the set, else as its UTF-8 form.
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set);

// Each code point of the UTF-8 text, percent-encoded with the set.
[[nodiscard]] std::string percent_encode(std::string_view utf8, EncodeSet set);

// The code points of UTF-8 text, ill-formed sequences read as U+FFFD.
[[nodiscard]] std::u32string to_code_points(std::string_view bytes);

}  // namespace quorvel::notify::url_internal
