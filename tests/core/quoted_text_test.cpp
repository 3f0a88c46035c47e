#include "core/quoted_text.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(QuotedText, EscapesWhatAConsoleWouldHideOrMangle) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Inputs holding NUL are built with an explicit length, since the const char* constructor would
  // stop at the NUL. "a\xFF" "b" is split in two so that the hex escape does not swallow the b.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"Permission denied", "\"Permission denied\""},
      {"it's", "\"it's\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0", 4), "\"nul\\u{0}\""},
      {std::string("\0\x01\x1b\x7f", 4), "\"\\u{0}\\u{1}\\u{1b}\\u{7f}\""},
      {"\x1b[31m", "\"\\u{1b}[31m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},          // NEL, a C1 control
      {"\xC2\xA0", "\"\\u{a0}\""},          // no-break space
      {"\xE2\x80\x8B", "\"\\u{200b}\""},    // zero-width space
      {"\xE2\x80\xAE", "\"\\u{202e}\""},    // right-to-left override
      {"\xE2\x80\xA8", "\"\\u{2028}\""},    // line separator
      {"e\xCC\x81", "\"e\\u{301}\""},       // combining acute accent
      {"x\xEF\xB8\x8F", "\"x\\u{fe0f}\""},  // variation selector
      {"\xC3\xA9", "\"\xC3\xA9\""},         // precomposed e acute stays
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
      {"\xF0\x9F\x9B\x91", "\"\xF0\x9F\x9B\x91\""},
      {"\xCD\xB8", "\"\\u{378}\""},       // unassigned
      {"\xEE\x80\x80", "\"\\u{e000}\""},  // private use
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},  // not UTF-8: replacement character
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the input, so a failure names a case holding control bytes readably.
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(quoted_text(c.input), c.expected);
  }
}

}  // namespace
}  // namespace quorvel
