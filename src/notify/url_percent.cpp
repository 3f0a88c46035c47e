/*
 * Decides whether a code point belongs to one of the URL Standard's percent-encode sets, and
 * percent-encodes text with those sets. in_encode_set checks the sets from the smallest to the
 * largest and returns as soon as the requested set's own additions have been tested.
 * append_percent_encoded and percent_encode build on that test. to_code_points first repairs
 * ill-formed UTF-8 and then decodes it, so encoding always works on code points.
 */
#include "notify/url_percent.h"

#include "core/utf8.h"

namespace quorvel::notify::url_internal {
bool in_encode_set(char32_t c, EncodeSet set) {
  // https://url.spec.whatwg.org/#c0-control-percent-encode-set
  if (c <= 0x1F || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      // https://url.spec.whatwg.org/#fragment-percent-encode-set
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    // All remaining sets build on the query set, so they fall through to its checks.
    default:
      break;
  }
  // https://url.spec.whatwg.org/#query-percent-encode-set
  if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
  if (set == EncodeSet::kQuery) return false;
  if (set == EncodeSet::kSpecialQuery) return c == '\'';
  // https://url.spec.whatwg.org/#path-percent-encode-set
  if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
  if (set == EncodeSet::kPath) return false;
  // https://url.spec.whatwg.org/#userinfo-percent-encode-set
  if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
      c == '|') {
    return true;
  }
  // Only the component set adds '$', '%', '&', '+' and ',' on top of the userinfo set.
  if (set == EncodeSet::kUserinfo) return false;
  // https://url.spec.whatwg.org/#component-percent-encode-set
  return (c >= '$' && c <= '&') || c == '+' || c == ',';
}

void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    append_utf8(out, c);
    return;
  }
  // Each UTF-8 byte becomes "%" and two upper-case hex digits: U+00E9 is the bytes C3 A9 and is
  // appended as "%C3%A9".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (const char b : bytes) {
    const auto u = static_cast<unsigned char>(b);
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 0xF];
  }
}

std::string percent_encode(std::string_view utf8, EncodeSet set) {
  std::string out;
  for (const char32_t c : to_code_points(utf8)) append_percent_encoded(out, c, set);
  return out;
}

std::u32string to_code_points(std::string_view bytes) {
  // Decoding starts only after the text has been repaired into valid UTF-8. The reserve uses the
  // byte count, which is never less than the number of code points.
  const std::string valid = utf8_lossy(bytes);
  std::u32string out;
  out.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    std::size_t length = 0;
    out += decode_utf8_at(valid, pos, length);
    pos += length;
  }
  return out;
}

}  // namespace quorvel::notify::url_internal
