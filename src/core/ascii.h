#pragma once

// ASCII character classes and case, as protocols, file formats and environment names use them:
// no locale, and every byte or code point outside ASCII is in no class and has no case.
// The functions take char32_t, so that a char with its high bit set (negative where char is
// signed) is simply not ASCII.

#include <cstddef>
#include <string_view>

namespace quorvel {

[[nodiscard]] constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

[[nodiscard]] constexpr bool is_ascii_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value of a hexadecimal digit in either case, or -1 for anything else.
[[nodiscard]] constexpr int hex_digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

[[nodiscard]] constexpr bool is_ascii_hex_digit(char32_t c) { return hex_digit_value(c) >= 0; }

// c with "A" to "Z" turned into "a" to "z"; anything else as it is. Char is char or char32_t.
template <class Char>
[[nodiscard]] constexpr Char ascii_lower(Char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}

// True when a and b have the same length and differ at most in the case of ASCII letters.
[[nodiscard]] constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace quorvel
