#include "core/white_space.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Each White_Space code point at both ends is trimmed whole; the neighbours of the ranges and
// the look-alikes without the property (zero-width space, Mongolian vowel separator, BOM) stay.
TEST(WhiteSpace, TrimTakesWhiteSpaceCodePointsOffBothEnds) {
  struct Case {
    std::string_view input;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\x08x\x0E", "\x08x\x0E"},
      {" a b ", "a b"},
      {"\xC2\x85x\xC2\xA0", "x"},                                  // U+0085, U+00A0
      {"\xE1\x9A\x80x\xE3\x80\x80", "x"},                          // U+1680, U+3000
      {"\xE2\x80\x80x\xE2\x80\x8A", "x"},                          // U+2000, U+200A
      {"\xE2\x80\xA8x\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+2028, U+2029, U+202F, U+205F
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                          // U+180E
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // U+FEFF
      // A last character whose final byte is no white space on its own: "é", "€".
      {" \xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82\xAC ", "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(trim_white_space(c.input), c.trimmed);
  }
}

}  // namespace
}  // namespace quorvel
