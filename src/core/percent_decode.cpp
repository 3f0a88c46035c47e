/*
 * Decodes in one pass, copying every byte that does not start a valid escape unchanged.
 */
#include "core/percent_decode.h"

#include "core/ascii.h"

namespace quorvel {

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Both digits must lie inside bytes, so a "%" among the last two bytes is copied as it is.
    if (bytes[i] == '%' && i + 2 < bytes.size()) {
      const int high = hex_digit_value(bytes[i + 1]);
      const int low = hex_digit_value(bytes[i + 2]);
      if (high >= 0 && low >= 0) {
        // For "%4a": high 4, low 10, so the byte is 74; skipping two steps past both digits.
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += bytes[i];
  }
  return out;
}

}  // namespace quorvel
