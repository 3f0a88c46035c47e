#include "core/percent_decode.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(PercentDecode, TwoHexDigitsMakeAByteAndEveryOtherPercentStays) {
  struct Case {
    std::string input;
    std::string decoded;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"%41%62%7e%7E", "Ab~~"},
      {"a%20b", "a b"},
      {"%00", std::string(1, '\0')},
      {"%ff%C3%A9", "\xFF\xC3\xA9"},  // any byte, valid UTF-8 or not
      {"%", "%"},
      {"%4", "%4"},  // too short at the end
      {"x%4", "x%4"},
      {"%4g%g4", "%4g%g4"},  // not hexadecimal
      {"%%41", "%A"},        // the first "%" stays, the second starts an escape
      {"%2541", "%41"},      // decoded once, never again
      {"%\xC3\xA9", "%\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(percent_decode(c.input), c.decoded);
  }
}

}  // namespace
}  // namespace quorvel
