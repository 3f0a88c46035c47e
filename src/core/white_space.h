#pragma once

#include <string_view>

// Unicode White_Space handling over UTF-8 text: the block layer's flag files, proxy values and
// no-proxy pieces. Every function here REQUIRES well-formed UTF-8.
namespace quorvel {

// True for the code points with the Unicode White_Space property (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] bool is_white_space(char32_t cp);

// text without white space at either end.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace quorvel
