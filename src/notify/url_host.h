#pragma once

// The host parser's typed result, for the URL parser. Private to the URL parser.

#include <optional>
#include <string>
#include <string_view>

#include "notify/url.h"

namespace quorvel::notify::url_internal {

struct ParsedHost {
  std::string serialized;  // https://url.spec.whatwg.org/#concept-host-serializer
  HostType type;
};

// https://url.spec.whatwg.org/#concept-host-parser; input is UTF-8.
[[nodiscard]] std::optional<ParsedHost> parse_host_typed(std::string_view input, bool is_opaque);

}  // namespace quorvel::notify::url_internal
