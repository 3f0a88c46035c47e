#pragma once

// UTS #46 processing of domains for the host parser, over libidn2. Private to the URL parser.

#include <optional>
#include <string>

namespace quorvel::notify::url_internal {

// UTS #46 ToASCII (https://www.unicode.org/reports/tr46/#ToASCII) of domain with the options of
// the URL Standard's domain to ASCII with beStrict false: CheckHyphens=false, CheckBidi=true,
// CheckJoiners=true, UseSTD3ASCIIRules=false, Transitional_Processing=false and
// VerifyDnsLength=false. libidn2 does the mapping and the checks; the layer here corrects its
// tables where they differ from the Unicode IDNA Mapping Table and takes over the checks that
// these options turn off. nullopt when processing records an error. The result may be empty or
// hold characters that no domain may hold: the URL Standard's own steps judge those.
[[nodiscard]] std::optional<std::string> uts46_to_ascii(const std::u32string& domain);

}  // namespace quorvel::notify::url_internal
