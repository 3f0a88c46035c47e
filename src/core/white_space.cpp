/*
 * Trims from both ends by whole characters. From the front it decodes each character. From the
 * back it finds the lead byte of the last character, then decodes from there.
 */
#include "core/white_space.h"

#include <cstddef>

#include "core/utf8.h"

namespace quorvel {
namespace {

struct Character {
  std::size_t length;  // in bytes
  bool white_space;
};

Character character_at(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  // ASCII bytes, the usual case, skip decoding.
  if (byte < 0x80) return {1, is_white_space(byte)};
  std::size_t length = 0;
  const char32_t cp = decode_utf8_at(text, pos, length);
  return {length, is_white_space(cp)};
}

// Byte length of the character that ends text, which must not be empty.
std::size_t last_character_length(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return text.size() - start;
}

}  // namespace

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // This range holds the remaining space separators, U+2000 to U+200A.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Character c = character_at(text, 0);
    if (!c.white_space) break;
    text.remove_prefix(c.length);
  }
  while (!text.empty()) {
    const std::size_t length = last_character_length(text);
    if (!character_at(text, text.size() - length).white_space) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace quorvel
