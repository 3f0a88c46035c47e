#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// True when bytes is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// bytes with every maximal ill-formed subsequence replaced by U+FFFD (the Unicode
// "substitution of maximal subparts" practice).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Decodes one code point of well-formed UTF-8 at bytes[pos]; sets length to its byte count.
// REQUIRES: is_valid_utf8(bytes) and pos < bytes.size().
[[nodiscard]] char32_t decode_utf8_at(std::string_view bytes, std::size_t pos, std::size_t& length);

// Appends the UTF-8 form of code point cp to out.
void append_utf8(std::string& out, char32_t cp);

}  // namespace quorvel
