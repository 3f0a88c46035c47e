// Host parsing: IPv4, IPv6, opaque hosts and domains
// (https://url.spec.whatwg.org/#host-parsing).

#include "notify/url_host.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/ascii.h"
#include "core/percent_decode.h"
#include "core/utf8.h"
#include "notify/url.h"
#include "notify/url_percent.h"
#include "notify/url_punycode.h"

namespace quorvel::notify {
namespace url_internal {
namespace {

constexpr char32_t kEof = 0xFFFFFFFF;

// https://url.spec.whatwg.org/#forbidden-host-code-point
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// https://url.spec.whatwg.org/#forbidden-domain-code-point
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::u32string_view> split_on_dots(std::u32string_view input) {
  std::vector<std::u32string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = input.find(U'.', start);
    if (dot == std::u32string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// Values above 2^32 are all out of range alike; the parser keeps them at this bound so that
// long digit strings cannot overflow.
constexpr std::uint64_t kNumberCeiling = std::uint64_t{1} << 40;

// https://url.spec.whatwg.org/#ipv4-number-parser; nullopt is failure.
std::optional<std::uint64_t> parse_ipv4_number(std::u32string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (const char32_t c : input) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > kNumberCeiling) value = kNumberCeiling;
  }
  return value;
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::u32string_view input) {
  std::vector<std::u32string_view> parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::u32string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (const char32_t c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
std::optional<std::uint32_t> parse_ipv4(std::u32string_view input) {
  std::vector<std::u32string_view> parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::u32string_view part : parts) {
    const std::optional<std::uint64_t> n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// https://url.spec.whatwg.org/#concept-ipv6-parser
std::optional<Ipv6Address> parse_ipv6(std::u32string_view input) {
  Ipv6Address address{};
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    compress = ++piece_index;
  }
  while (at(pointer) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 0x10 + static_cast<unsigned>(hex_digit_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      pointer -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        while (is_ascii_digit(at(pointer))) {
          const unsigned number = at(pointer) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == kEof) return std::nullopt;
    } else if (at(pointer) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// https://url.spec.whatwg.org/#concept-ipv6-serializer (brackets included, as the host
// serializer writes them).
std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1;
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    for (unsigned v = address[i]; piece.empty() || v != 0; v >>= 4)
      piece.insert(piece.begin(), kHex[v & 0xF]);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser
std::optional<std::string> parse_opaque_host(std::string_view input) {
  const std::u32string code_points = to_code_points(input);
  for (const char32_t c : code_points) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
  }
  std::string out;
  for (const char32_t c : code_points) append_percent_encoded(out, c, EncodeSet::kC0Control);
  return out;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

bool is_ascii(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

std::string lower_ascii(std::u32string_view s) {
  std::string out;
  for (const char32_t c : s) out += static_cast<char>(ascii_lower(c));
  return out;
}

bool starts_with_ace_prefix(std::u32string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// The characters that UTS #46 transitional and non-transitional processing treat differently:
// sharp s, final sigma, ZERO WIDTH NON-JOINER and ZERO WIDTH JOINER.
bool has_deviation_character(std::u32string_view s) {
  return std::any_of(s.begin(), s.end(), [](char32_t c) {
    return c == 0x00DF || c == 0x03C2 || c == 0x200C || c == 0x200D;
  });
}

// UTS #46 ToASCII of text through libidn2 (IDN2 return code in rc). libidn2's non-transitional
// mode checks IDNA2008's stricter repertoire (it refuses symbols such as U+2665 that UTS #46
// allows), while its transitional mode checks the UTS #46 repertoire but not the Bidi rule;
// the two modes map alike except for the four deviation characters. So a text without them
// that non-transitional mode refuses for its repertoire is given to transitional mode.
std::optional<std::string> idn2_to_ascii(std::u32string_view text, int& rc) {
  std::string utf8;
  for (const char32_t c : text) append_utf8(utf8, c);
  uint8_t* out = nullptr;
  const auto* src = reinterpret_cast<const uint8_t*>(utf8.c_str());
  rc = idn2_lookup_u8(src, &out, IDN2_NONTRANSITIONAL);
  std::unique_ptr<uint8_t, FreeDeleter> owned(out);
  if (rc == IDN2_DISALLOWED && !has_deviation_character(text)) {
    // Transitional mode skips the Bidi rule, which non-transitional mode has then passed
    // for whatever came before the refused code point.
    out = nullptr;
    rc = idn2_lookup_u8(src, &out, IDN2_TRANSITIONAL);
    owned.reset(out);
  }
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out));
}

// The code points of an ASCII label, its "xn--" form decoded.
std::optional<std::u32string> ascii_label_to_unicode(std::string_view label) {
  if (label.size() >= 4 && label.substr(0, 4) == "xn--") return punycode_decode(label.substr(4));
  return std::u32string(label.begin(), label.end());
}

// For a label that libidn2 refuses only for checks that the URL Standard turns off
// (CheckHyphens: hyphens at the start, end or in the third and fourth places; VerifyDnsLength:
// labels longer than 63 bytes), maps each run of non-ASCII code points on its own, then joins
// and encodes the label here. The run keeps the ASCII letter or digit before it, which a
// combining mark may compose with. The Bidi rule is then checked per run only.
std::optional<std::string> label_to_ascii_in_pieces(std::u32string_view label) {
  std::u32string mapped;
  std::size_t i = 0;
  while (i < label.size()) {
    if (label[i] < 0x80 && (i + 1 == label.size() || label[i + 1] < 0x80 ||
                            !(is_ascii_alpha(label[i]) || is_ascii_digit(label[i])))) {
      mapped += ascii_lower(label[i]);
      ++i;
      continue;
    }
    const std::size_t start = i;
    if (label[i] < 0x80) ++i;
    while (i < label.size() && label[i] >= 0x80) ++i;
    int rc = IDN2_OK;
    const std::optional<std::string> ascii = idn2_to_ascii(label.substr(start, i - start), rc);
    if (!ascii) return std::nullopt;
    const std::optional<std::u32string> code_points = ascii_label_to_unicode(*ascii);
    if (!code_points) return std::nullopt;
    mapped += *code_points;
  }
  if (is_ascii(mapped)) return lower_ascii(mapped);
  std::optional<std::string> encoded = punycode_encode(mapped);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

// UTS #46 processing and conversion of one label of a domain that is not all ASCII.
std::optional<std::string> label_to_ascii(std::u32string_view label) {
  if (is_ascii(label)) {
    std::string ascii = lower_ascii(label);
    if (!starts_with_ace_prefix(label)) return ascii;
    // https://www.unicode.org/reports/tr46/#Validity_Criteria: an "xn--" label must decode,
    // to something that is not ASCII, and be a valid label: it then converts back to itself.
    const std::optional<std::u32string> decoded = punycode_decode(ascii.substr(4));
    if (!decoded || decoded->empty() || is_ascii(*decoded)) return std::nullopt;
    int rc = IDN2_OK;
    const std::optional<std::string> again = idn2_to_ascii(*decoded, rc);
    if (again != ascii) return std::nullopt;
    return ascii;
  }
  if (starts_with_ace_prefix(label)) return std::nullopt;
  int rc = IDN2_OK;
  std::optional<std::string> ascii = idn2_to_ascii(label, rc);
  if (!ascii && (rc == IDN2_HYPHEN_STARTEND || rc == IDN2_2HYPHEN || rc == IDN2_TOO_BIG_LABEL ||
                 rc == IDN2_PUNYCODE_BIG_OUTPUT)) {
    return label_to_ascii_in_pieces(label);
  }
  return ascii;
}

// Corrections to libidn2's UTS #46 mapping: code points that the Unicode IDNA Mapping Table
// (https://www.unicode.org/Public/idna/latest/IdnaMappingTable.txt, Unicode 17) maps or ignores
// but that the tables of libidn2 2.3 refuse or map otherwise, limited to those whose result
// libidn2 then accepts. Also the three full stops that separate labels like ".", since labels
// are converted one by one.
struct Remap {
  enum class Action { kShift, kIgnore, kSpace };
  char32_t first;
  char32_t last;
  char32_t target;  // kShift: first maps to target, first + 1 to target + 1, ...
  Action action;
};
using Action = Remap::Action;
constexpr Remap kRemaps[] = {
    {0x00A0, 0x00A0, 0x0020, Action::kSpace},   {0x04C0, 0x04C0, 0x04CF, Action::kShift},
    {0x10A0, 0x10C5, 0x2D00, Action::kShift},   {0x115F, 0x1160, 0, Action::kIgnore},
    {0x17B4, 0x17B5, 0, Action::kIgnore},       {0x180E, 0x180E, 0, Action::kIgnore},
    {0x1E9E, 0x1E9E, 0x00DF, Action::kShift},   {0x2000, 0x200A, 0x0020, Action::kSpace},
    {0x202F, 0x202F, 0x0020, Action::kSpace},   {0x205F, 0x205F, 0x0020, Action::kSpace},
    {0x2061, 0x2063, 0, Action::kIgnore},       {0x206A, 0x206F, 0, Action::kIgnore},
    {0x2132, 0x2132, 0x214E, Action::kShift},   {0x2183, 0x2183, 0x2184, Action::kShift},
    {0x3000, 0x3000, 0x0020, Action::kSpace},   {0x3002, 0x3002, 0x002E, Action::kShift},
    {0x3164, 0x3164, 0, Action::kIgnore},       {0xA7CB, 0xA7CB, 0x0264, Action::kShift},
    {0xA7DC, 0xA7DC, 0x019B, Action::kShift},   {0xA7F1, 0xA7F1, 0x0073, Action::kShift},
    {0xFF0E, 0xFF0E, 0x002E, Action::kShift},   {0xFF61, 0xFF61, 0x002E, Action::kShift},
    {0xFFA0, 0xFFA0, 0, Action::kIgnore},       {0x1CCD6, 0x1CCEF, 0x0061, Action::kShift},
    {0x1CCF0, 0x1CCF9, 0x0030, Action::kShift}, {0x1D173, 0x1D17A, 0, Action::kIgnore},
    {0x1E030, 0x1E038, 0x0430, Action::kShift}, {0x1E039, 0x1E03B, 0x043A, Action::kShift},
    {0x1E03C, 0x1E046, 0x043E, Action::kShift}, {0x1E047, 0x1E047, 0x044B, Action::kShift},
    {0x1E048, 0x1E049, 0x044D, Action::kShift}, {0x1E04A, 0x1E04A, 0xA689, Action::kShift},
    {0x1E04B, 0x1E04B, 0x04D9, Action::kShift}, {0x1E04C, 0x1E04C, 0x0456, Action::kShift},
    {0x1E04D, 0x1E04D, 0x0458, Action::kShift}, {0x1E04E, 0x1E04E, 0x04E9, Action::kShift},
    {0x1E04F, 0x1E04F, 0x04AF, Action::kShift}, {0x1E050, 0x1E050, 0x04CF, Action::kShift},
    {0x1E051, 0x1E059, 0x0430, Action::kShift}, {0x1E05A, 0x1E05B, 0x043A, Action::kShift},
    {0x1E05C, 0x1E05D, 0x043E, Action::kShift}, {0x1E05E, 0x1E05E, 0x0441, Action::kShift},
    {0x1E05F, 0x1E064, 0x0443, Action::kShift}, {0x1E065, 0x1E066, 0x044A, Action::kShift},
    {0x1E067, 0x1E067, 0x0491, Action::kShift}, {0x1E068, 0x1E068, 0x0456, Action::kShift},
    {0x1E069, 0x1E069, 0x0455, Action::kShift}, {0x1E06A, 0x1E06A, 0x045F, Action::kShift},
    {0x1E06B, 0x1E06B, 0x04AB, Action::kShift}, {0x1E06C, 0x1E06C, 0xA651, Action::kShift},
    {0x1E06D, 0x1E06D, 0x04B1, Action::kShift}, {0x2F868, 0x2F868, 0x36FC, Action::kShift},
    {0x2F874, 0x2F874, 0x5F53, Action::kShift}, {0x2F91F, 0x2F91F, 0x243AB, Action::kShift},
    {0x2F95F, 0x2F95F, 0x7AEE, Action::kShift}, {0x2F9BF, 0x2F9BF, 0x45D7, Action::kShift},
};

// Applies kRemaps to c, appending the result to out. A space can only come from code points
// that UTS #46 maps to one, and makes the domain fail as a forbidden domain code point.
void append_remapped(std::u32string& out, char32_t c) {
  for (const Remap& r : kRemaps) {
    if (c < r.first || c > r.last) continue;
    switch (r.action) {
      case Action::kShift:
        out += r.target + (c - r.first);
        return;
      case Action::kIgnore:
        return;
      case Action::kSpace:
        out += U' ';
        return;
    }
  }
  out += c;
}

// https://url.spec.whatwg.org/#concept-domain-to-ascii with beStrict false: UTS #46 ToASCII
// with CheckHyphens=false, CheckBidi=true, CheckJoiners=true, UseSTD3ASCIIRules=false,
// Transitional_Processing=false and VerifyDnsLength=false.
std::optional<std::string> domain_to_ascii(const std::u32string& domain) {
  std::string result;
  if (is_ascii(domain)) {
    // For an ASCII domain with these options, ToASCII is ASCII lower-casing.
    result = lower_ascii(domain);
  } else {
    std::u32string mapped;
    for (const char32_t c : domain) append_remapped(mapped, c);
    if (mapped.find(U' ') != std::u32string::npos) return std::nullopt;
    bool first = true;
    for (const std::u32string_view label : split_on_dots(mapped)) {
      std::optional<std::string> ascii = label_to_ascii(label);
      if (!ascii) return std::nullopt;
      if (!first) result += '.';
      result += *ascii;
      first = false;
    }
  }
  if (result.empty()) return std::nullopt;
  for (const char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

}  // namespace

std::optional<ParsedHost> parse_host_typed(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    const std::optional<Ipv6Address> address =
        parse_ipv6(to_code_points(input.substr(1, input.size() - 2)));
    if (!address) return std::nullopt;
    return ParsedHost{serialize_ipv6(*address), HostType::kIpv6};
  }
  if (is_opaque) {
    std::optional<std::string> host = parse_opaque_host(input);
    if (!host) return std::nullopt;
    const HostType type = host->empty() ? HostType::kEmpty : HostType::kOpaque;
    return ParsedHost{std::move(*host), type};
  }
  const std::u32string domain = to_code_points(percent_decode(input));
  const std::optional<std::string> ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return std::nullopt;
  const std::u32string ascii_code_points(ascii_domain->begin(), ascii_domain->end());
  if (ends_in_a_number(ascii_code_points)) {
    const std::optional<std::uint32_t> ipv4 = parse_ipv4(ascii_code_points);
    if (!ipv4) return std::nullopt;
    return ParsedHost{serialize_ipv4(*ipv4), HostType::kIpv4};
  }
  return ParsedHost{*ascii_domain, HostType::kDomain};
}

}  // namespace url_internal

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  std::optional<url_internal::ParsedHost> host = url_internal::parse_host_typed(input, is_opaque);
  if (!host) return std::nullopt;
  return std::move(host->serialized);
}

}  // namespace quorvel::notify
