/*
 * Builds the quoted copy by walking the text one code point at a time. Invalid input is first made
 * valid, so that decode_utf8_at's precondition holds. Each code point is then either given an
 * escape or copied as its original bytes.
 */
#include "core/quoted_text.h"

#include <cstdio>

#include "core/unicode_tables.h"
#include "core/utf8.h"

namespace quorvel {
namespace {

void append_escaped_code_point(std::string& out, char32_t cp) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
  out += hex;
}

}  // namespace

std::string quoted_text(std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  std::string out = "\"";
  for (std::size_t pos = 0; pos < valid.size();) {
    std::size_t length = 0;
    const char32_t cp = decode_utf8_at(valid, pos, length);
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      default:
        // A printable combining mark is escaped too, so it cannot attach itself to the quote or
        // escape before it.
        if (!is_printable(cp) || is_grapheme_extend(cp)) {
          append_escaped_code_point(out, cp);
        } else {
          out.append(valid, pos, length);
        }
    }
    pos += length;
  }
  out += '"';
  return out;
}

}  // namespace quorvel
