#pragma once

namespace quorvel {

// True for a code point that combines with the one before it (Unicode's Grapheme_Extend).
[[nodiscard]] bool is_grapheme_extend(char32_t cp);

// False for code points that show nothing useful on a console: controls (Cc), format characters
// (Cf), line and paragraph separators, private use, unassigned code points and every space
// separator other than U+0020.
[[nodiscard]] bool is_printable(char32_t cp);

}  // namespace quorvel
