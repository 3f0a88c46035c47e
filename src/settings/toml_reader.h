#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace quorvel::settings {

// The deepest nesting of tables and arrays a settings file may have. The TOML reader recurses
// and frees its document recursively, so deeper documents are refused before it sees them.
inline constexpr std::size_t kMaxTomlNesting = 256;

struct TextPosition {
  std::size_t line;    // from 1
  std::size_t column;  // from 1, in characters
};

// Where a TOML document first nests tables and arrays deeper than limit (counting header
// components, twice for one that may name an array of tables, dotted-key components and
// brackets: an estimate never below the real depth), or nothing when it stays within limit. Any
// bytes are accepted; malformed documents are scanned as far as they go. Like the reader, the scan
// skips a UTF-8 byte-order mark at offset 0 and counts positions from after it; CR LF line ends and
// blanks or tabs before a header count as the reader counts them.
[[nodiscard]] std::optional<TextPosition> find_excess_nesting(std::string_view text,
                                                              std::size_t limit);

// Parses text (valid UTF-8) as one TOML document and returns its top-level entries, every value
// at every depth carrying origin. Dates and times become their TOML text. Errors: ParseFailure
// with the reader's description and origin; a document nested deeper than kMaxTomlNesting is
// refused by find_excess_nesting before the reader sees it. Never throws.
[[nodiscard]] SettingsResult<ConfigTable> read_toml_document(std::string_view text,
                                                             const std::string& origin);

// read_toml_document without the scan: the document is parsed, and tables and arrays nested
// deeper than limit are refused while it is converted, with "exceeded maximum nesting depth of
// <limit> at line L, column C" where the reader saw the container begin. Lets tests and the
// fuzzer hold find_excess_nesting to its promise: a document that it passes at a limit never
// meets this refusal at that limit.
// REQUIRES: text nests no deeper than kMaxTomlNesting (the reader recurses as deep as it nests).
[[nodiscard]] SettingsResult<ConfigTable> parse_toml_document(std::string_view text,
                                                              const std::string& origin,
                                                              std::size_t limit);

}  // namespace quorvel::settings
