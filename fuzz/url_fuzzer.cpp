// The URL parser, alone and against a base: with a NUL byte in the input, the text before the
// first NUL is parsed as the base and the rest against it. A parsed URL must serialize to an
// href that parses back to the same href (the serializer and parser agree), and every getter
// must run.

#include <optional>
#include <string>

#include "core/utf8.h"
#include "fuzz_input.h"
#include "notify/url.h"

using namespace quorvel;

namespace {

void check_round_trip(const notify::Url& url) {
  const std::string href = url.href();
  QUORVEL_FUZZ_CHECK(is_valid_utf8(href));
  const std::optional<notify::Url> again = notify::parse_url(href);
  QUORVEL_FUZZ_CHECK(again.has_value());
  QUORVEL_FUZZ_CHECK(again->href() == href);
  (void)url.protocol();
  (void)url.host_and_port();
  (void)url.hostname();
  (void)url.port_text();
  (void)url.pathname();
  (void)url.search();
  (void)url.hash();
  (void)url.port_or_default();
  if (!url.has_opaque_path) (void)url.request_target();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) {
    if (auto url = notify::parse_url(text)) check_round_trip(*url);
    return 0;
  }
  const std::optional<notify::Url> base = notify::parse_url(text.substr(0, nul));
  if (!base) return 0;
  check_round_trip(*base);
  if (auto url = notify::parse_url(text.substr(nul + 1), &*base)) check_round_trip(*url);
  return 0;
}
