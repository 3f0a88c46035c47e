// UTS #46 ToASCII through libidn2, with the corrections that bring libidn2 2.3 to the options
// and the tables that the URL Standard asks for (https://url.spec.whatwg.org/#idna).

#include "notify/url_idna.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <idn2.h>

#include "core/ascii.h"
#include "core/utf8.h"
#include "notify/url_host.h"
#include "notify/url_punycode.h"

namespace quorvel::notify::url_internal {
namespace {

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

}  // namespace

std::optional<std::string> uts46_to_ascii(const std::u32string& domain) {
  // For an ASCII domain with these options, ToASCII is ASCII lower-casing.
  if (is_ascii(domain)) return lower_ascii(domain);
  std::u32string mapped;
  for (const char32_t c : domain) append_remapped(mapped, c);
  if (mapped.find(U' ') != std::u32string::npos) return std::nullopt;
  std::string result;
  bool first = true;
  for (const std::u32string_view label : split_on_dots(mapped)) {
    std::optional<std::string> ascii = label_to_ascii(label);
    if (!ascii) return std::nullopt;
    if (!first) result += '.';
    result += *ascii;
    first = false;
  }
  return result;
}

}  // namespace quorvel::notify::url_internal
