#pragma once

#include <string_view>

namespace quorvel::settings {

// Jaro-Winkler similarity of two UTF-8 texts, counted in code points, letter case counting,
// in [0, 1]. Used to suggest the long option that a mistyped one most resembles.
//
// The matching window is max(len) / 2 - 1. Each character of a, in order, matches the first
// unmatched equal character of b within the window around its own position; a match that lies
// before the previous match in b counts as one whole transposition. The common prefix adds
// 0.1 * its length * (1 - jaro), with no limit on its length, and the sum is capped at 1.
// REQUIRES: a and b are valid UTF-8.
[[nodiscard]] double jaro_winkler(std::string_view a, std::string_view b);

}  // namespace quorvel::settings
