/*
 * Encodes a label's code points as Punycode and decodes them back, as RFC 3492 describes, in
 * 32-bit arithmetic with overflow checked before each step that could wrap. The encoder writes the
 * basic code points first, then one variable-length delta for each other code point, in increasing
 * code point order. The decoder reverses this by inserting each decoded code point at its
 * position. Both directions share adapt and threshold, which together set how many base-36 digits
 * each delta takes.
 */
#include "notify/url_punycode.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quorvel::notify::url_internal {
namespace {

// RFC 3492 section 5, parameter values for Punycode.
constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 0x80;
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// RFC 3492 section 6.1, bias adaptation.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t num_points, bool first_time) {
  // The first adaptation divides by 700 because the first delta tends to be large; every later one
  // halves.
  delta = first_time ? delta / kDamp : delta / 2;
  // num_points is at least 1 at every call, so this division never divides by zero.
  delta += delta / num_points;
  std::uint32_t k = 0;
  // The bound is (35 * 26) / 2 = 455. Each step divides by 35 and adds 36 to k until delta is at
  // most 455.
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (((kBase - kTMin + 1) * delta) / (delta + kSkew));
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  // Keeps k - bias within [1, 26]. With bias 72, k = 36 and k = 72 both give 1, and k = 108 gives
  // 26.
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

// Values 0 to 25 become 'a' to 'z' and 26 to 35 become '0' to '9', so the output is lower case.
char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<std::uint32_t> decode_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  return std::nullopt;
}

}  // namespace

// RFC 3492 section 6.3.
std::optional<std::string> punycode_encode(std::u32string_view input) {
  std::string output;
  for (const char32_t c : input) {
    // The basic code points keep their input order.
    if (c < 0x80) output += static_cast<char>(c);
  }
  const auto basic_count = static_cast<std::uint32_t>(output.size());
  std::uint32_t handled = basic_count;
  // The '-' is written only when there are basic code points, so a label with no ASCII has no
  // delimiter.
  if (basic_count > 0) output += '-';
  std::uint32_t n = kInitialN;
  std::uint32_t delta = 0;
  std::uint32_t bias = kInitialBias;
  while (handled < input.size()) {
    std::uint32_t m = kMax;
    for (const char32_t c : input) {
      // m becomes the smallest code point not yet handled.
      if (c >= n && c < m) m = c;
    }
    // Checks that (m - n) * (handled + 1) fits into delta before adding it.
    if (m - n > (kMax - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (const char32_t c : input) {
      // Each code point below n has already been handled and moves delta on by one; wrapping back
      // to 0 means overflow.
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      // Writes q as a variable-length number: every digit but the last is at least t, and the last
      // is below t. That is how the decoder finds where the number ends.
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        output += encode_digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      output += encode_digit(q);
      // first_time is true only for the first non-basic code point encoded.
      bias = adapt(delta, handled + 1, handled == basic_count);
      delta = 0;
      ++handled;
    }
    // After a pass, n moves past the code point just handled, and delta counts that step.
    ++delta;
    ++n;
  }
  return output;
}

// RFC 3492 section 6.2.
std::optional<std::u32string> punycode_decode(std::string_view input) {
  std::u32string output;
  // The last '-' is taken as the delimiter, because the basic part may contain '-' itself;
  // everything before it must be ASCII.
  const std::size_t delimiter = input.rfind('-');
  std::size_t in = 0;
  if (delimiter != std::string_view::npos) {
    for (std::size_t j = 0; j < delimiter; ++j) {
      if (static_cast<unsigned char>(input[j]) >= 0x80) return std::nullopt;
      output += static_cast<char32_t>(input[j]);
    }
    in = delimiter + 1;
  }
  std::uint32_t n = kInitialN;
  std::uint32_t i = 0;
  std::uint32_t bias = kInitialBias;
  while (in < input.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      // Input that ends in the middle of a number is rejected.
      if (in >= input.size()) return std::nullopt;
      const std::optional<std::uint32_t> digit = decode_digit(input[in++]);
      if (!digit) return std::nullopt;
      // Checks that i + digit * w cannot wrap.
      if (*digit > (kMax - i) / w) return std::nullopt;
      i += *digit * w;
      const std::uint32_t t = threshold(k, bias);
      if (*digit < t) break;
      if (w > kMax / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    // length includes the code point about to be inserted.
    const auto length = static_cast<std::uint32_t>(output.size() + 1);
    bias = adapt(i - old_i, length, old_i == 0);
    // i / length is how far n advances, and i % length is where the code point is inserted.
    if (i / length > kMax - n) return std::nullopt;
    n += i / length;
    i %= length;
    // Rejects basic code points, values beyond Unicode and surrogates.
    if (n < 0x80 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    output.insert(output.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return output;
}

}  // namespace quorvel::notify::url_internal
