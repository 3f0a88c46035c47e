/*
 * Computes the Jaro-Winkler similarity of two UTF-8 texts counted in code points, for suggesting
 * long options. jaro_winkler decodes both texts, takes the Jaro score, and raises it in proportion
 * to the length of the common prefix.
 */
#include "settings/command_line_similarity.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace quorvel::settings {
namespace {

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 0;
    out.push_back(decode_utf8_at(text, pos, length));
    pos += length;
  }
  return out;
}

double jaro(const std::u32string& a, const std::u32string& b) {
  if (a.empty() && b.empty()) return 1.0;
  // Two single code points compare directly: the window would be max(1,1) / 2 - 1 = -1.
  if (a.size() == 1 && b.size() == 1) return a == b ? 1.0 : 0.0;

  const auto len_a = static_cast<std::ptrdiff_t>(a.size());
  const auto len_b = static_cast<std::ptrdiff_t>(b.size());
  // For lengths 5 and 6 the window is 6 / 2 - 1 = 2. When one text is empty the loop finds no
  // match and the score is 0.
  const std::ptrdiff_t window = std::max(len_a, len_b) / 2 - 1;

  std::vector<bool> matched(b.size(), false);
  std::ptrdiff_t matches = 0;
  std::ptrdiff_t transpositions = 0;
  std::ptrdiff_t previous = -1;
  for (std::ptrdiff_t i = 0; i < len_a; ++i) {
    const std::ptrdiff_t low = std::max<std::ptrdiff_t>(0, i - window);
    const std::ptrdiff_t high = std::min(len_b - 1, i + window);
    for (std::ptrdiff_t j = low; j <= high; ++j) {
      if (matched[j] || b[j] != a[i]) continue;
      matched[j] = true;
      ++matches;
      // Each match that lies before the previous one in b counts as one transposition.
      if (j < previous) ++transpositions;
      previous = j;
      break;
    }
  }
  // This early return also keeps the division by m away from zero.
  if (matches == 0) return 0.0;
  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(len_a) + m / static_cast<double>(len_b) +
          static_cast<double>(matches - transpositions) / m) /
         3.0;
}

}  // namespace

double jaro_winkler(std::string_view a, std::string_view b) {
  const std::u32string left = code_points(a);
  const std::u32string right = code_points(b);
  const double base = jaro(left, right);
  const auto prefix = static_cast<std::size_t>(
      std::mismatch(left.begin(), left.end(), right.begin(), right.end()).first - left.begin());
  // "confg" and "config" match 5 code points with no transposition: jaro = (5/5 + 5/6 + 5/5) / 3 ≈
  // 0.944. The prefix of 4 adds 0.4 * 0.056, giving ≈ 0.967.
  return std::min(1.0, base + 0.1 * static_cast<double>(prefix) * (1.0 - base));
}

}  // namespace quorvel::settings
