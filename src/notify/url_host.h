#pragma once

// The host parser's typed result, and the splitting of a domain at its dots, for the URL parser.
// Private to the URL parser.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notify/url.h"

namespace quorvel::notify::url_internal {

struct ParsedHost {
  std::string serialized;  // https://url.spec.whatwg.org/#concept-host-serializer
  HostType type;
};

// https://url.spec.whatwg.org/#concept-host-parser; input is UTF-8.
[[nodiscard]] std::optional<ParsedHost> parse_host_typed(std::string_view input, bool is_opaque);

// input strictly split on U+002E (https://infra.spec.whatwg.org/#strictly-split), empty pieces
// kept: the parts of the IPv4 parser and the labels of UTS #46 processing. The views point into
// input.
[[nodiscard]] std::vector<std::u32string_view> split_on_dots(std::u32string_view input);

}  // namespace quorvel::notify::url_internal
