#include "core/utf8.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Utf8, ValidityAndLossyReplacement) {
  struct Case {
    std::string_view input;
    bool valid;
    std::string_view lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\xA8", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\xA8"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      // Overlong forms and surrogates are ill-formed, one replacement per byte.
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A truncated sequence is one maximal subpart: one replacement.
      {"\xE2\x82", false, "\xEF\xBF\xBD"},
      {"\xF0\x9F\x9A"
       "x",
       false,
       "\xEF\xBF\xBD"
       "x"},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string_view("nul\0byte", 8), true, std::string_view("nul\0byte", 8)},
      // Long ASCII runs around a bad byte, on and off an eight-byte boundary.
      {"0123456789abcdef\xFF", false, "0123456789abcdef\xEF\xBF\xBD"},
      {"0123456789abcdefg\xC3", false, "0123456789abcdefg\xEF\xBF\xBD"},
      {"01234567\xC3\xA9"
       "89abcdefghij",
       true,
       "01234567\xC3\xA9"
       "89abcdefghij"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(utf8_lossy(c.input), c.lossy);
  }
}

TEST(Utf8, DecodeAndEncodeRoundTrip) {
  for (char32_t cp : {U'\u0000', U'A', U'\u00A0', U'\u0085', U'\u3000', U'\uFFFD', U'\U0001F6A8',
                      U'\U0010FFFF'}) {
    std::string text;
    append_utf8(text, cp);
    ASSERT_TRUE(is_valid_utf8(text));
    std::size_t length = 0;
    EXPECT_EQ(decode_utf8_at(text, 0, length), cp);
    EXPECT_EQ(length, text.size());
  }
}

}  // namespace
}  // namespace quorvel
