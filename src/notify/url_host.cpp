// Host parsing: IPv4, IPv6, opaque hosts and domains
// (https://url.spec.whatwg.org/#host-parsing).

#include "notify/url_host.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/ascii.h"
#include "core/percent_decode.h"
#include "core/utf8.h"
#include "notify/url.h"
#include "notify/url_idna.h"
#include "notify/url_percent.h"

namespace quorvel::notify {
namespace url_internal {
namespace {

// Sentinel returned by the IPv6 parser's lookahead past the end of the input. It is above every
// Unicode code point, so no decoded character compares equal to it.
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
  // Widens the forbidden host set with all C0 controls, '%' and DEL. The opaque host parser uses
  // only the narrower set, so a '%' is allowed in an opaque host but not in a domain.
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Values above 2^32 are all out of range alike; the parser keeps them at this bound so that
// long digit strings cannot overflow.
constexpr std::uint64_t kNumberCeiling = std::uint64_t{1} << 40;

// https://url.spec.whatwg.org/#ipv4-number-parser; nullopt is failure.
std::optional<std::uint64_t> parse_ipv4_number(std::u32string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // A "0x" or "0X" prefix selects hex, and any other leading '0' with more digits selects octal. A
  // lone "0" stays decimal, and a bare "0x" leaves nothing to read, which the next check parses as
  // 0.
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
    // The shared hex table decodes every digit, and the radix check rejects digits that are too
    // large for the base. For example, "08" fails because 8 is not an octal digit.
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    // The value is clamped after each step, so it never exceeds 2^40 * 16 + 15 before the next
    // clamp and cannot wrap 64 bits. Any clamped value is still above 2^32 and fails the range
    // checks later.
    if (value > kNumberCeiling) value = kNumberCeiling;
  }
  return value;
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::u32string_view input) {
  // split_on_dots always returns at least one part, so back() is valid here. One trailing empty
  // part from a final dot is dropped, but a lone empty part means "not a number".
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
  // Drops a single trailing dot, so "1.2.3.4." still has four parts.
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
  // The last number fills whatever bytes the earlier parts leave. For example, "0x7f.1" gives
  // numbers {127, 1} and limit 2^24, which builds 127 << 24 plus 1, that is 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    // Writes dotted decimal, most significant byte first.
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// https://url.spec.whatwg.org/#concept-ipv6-parser
std::optional<Ipv6Address> parse_ipv6(std::u32string_view input) {
  // The address is zero-initialised, so the pieces that "::" stands for are already zero when the
  // later pieces are shifted right.
  Ipv6Address address{};
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    // After a leading "::", compress marks piece 1 and parsing continues at piece 1, per the
    // Standard.
    compress = ++piece_index;
  }
  while (at(pointer) != kEof) {
    // There is more input after eight pieces.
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
      // Rewinds over the hex digits just read so they are re-read as the first decimal IPv4
      // number.
      pointer -= length;
      // The IPv4 part needs two free pieces, 6 and 7.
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
      // A single ':' that ends the input, as in "1:", is refused.
      if (at(pointer) == kEof) return std::nullopt;
    } else if (at(pointer) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces written after the compression point to the end of the array. For example,
    // "::1" writes 1 into piece 1 with compress 1, and the swap moves it to piece 7.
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
  // Starting from 1 means a run must have at least two zero pieces to be compressed. The strict
  // '>' keeps the first of equally long runs.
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
      // The piece before the run has already written its trailing ':', so only the run's first
      // position needs "::". For example, {1,0,...,0} serializes as "[1::]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    // Builds lower-case hex without leading zeros. The empty() test makes a zero piece print as
    // "0".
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
    // Any forbidden host code point fails the whole host; '%' is not in that set.
    if (is_forbidden_host_code_point(c)) return std::nullopt;
  }
  std::string out;
  for (const char32_t c : code_points) append_percent_encoded(out, c, EncodeSet::kC0Control);
  return out;
}

// https://url.spec.whatwg.org/#concept-domain-to-ascii with beStrict false: UTS #46 ToASCII
// (url_idna.h), then the Standard's own checks of its result.
std::optional<std::string> domain_to_ascii(const std::u32string& domain) {
  std::optional<std::string> result = uts46_to_ascii(domain);
  // An empty result from UTS #46 processing is a failure.
  if (!result || result->empty()) return std::nullopt;
  for (const char c : *result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

}  // namespace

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
  // A domain is percent-decoded before UTS #46 processing. An encoded code point therefore faces
  // the same checks as a literal one.
  const std::u32string domain = to_code_points(percent_decode(input));
  const std::optional<std::string> ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return std::nullopt;
  // Each byte of the ASCII result becomes one code point for the IPv4 checks.
  const std::u32string ascii_code_points(ascii_domain->begin(), ascii_domain->end());
  // A domain whose last label looks numeric must be a valid IPv4 address, or the host fails. For
  // example, "example.1" fails because "example" is not an IPv4 number.
  if (ends_in_a_number(ascii_code_points)) {
    const std::optional<std::uint32_t> ipv4 = parse_ipv4(ascii_code_points);
    if (!ipv4) return std::nullopt;
    return ParsedHost{serialize_ipv4(*ipv4), HostType::kIpv4};
  }
  return ParsedHost{*ascii_domain, HostType::kDomain};
}

}  // namespace url_internal

// The same host parser as parse_host_typed; the host type is dropped and only the serialized host
// is returned.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  std::optional<url_internal::ParsedHost> host = url_internal::parse_host_typed(input, is_opaque);
  if (!host) return std::nullopt;
  return std::move(host->serialized);
}

}  // namespace quorvel::notify
