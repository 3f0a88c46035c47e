#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// text between double quotes, for an error message that shows a value or a system's text:
// quotes, backslashes, tab, line feed and carriage return escaped with a backslash, characters
// that are not printable or that combine with the character before them (unicode_tables.h)
// written as \u{hex} in lower case. Bytes that are not valid UTF-8 are first replaced by U+FFFD.
[[nodiscard]] std::string quoted_text(std::string_view text);

}  // namespace quorvel
