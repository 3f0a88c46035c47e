#include "notify/json.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvel::notify {
namespace {

TEST(MessageBody, SmallMessageIsCompactInMemberOrder) {
  const std::string body = write_message_body(MessageBody{42, "hi", "markdown"});
  EXPECT_EQ(body, R"({"chat_id":42,"text":"hi","parse_mode":"markdown"})");
  EXPECT_EQ(body.size(), 50u);
}

TEST(MessageBody, ChatIdIsSignedDecimal) {
  struct Case {
    std::int64_t chat_id;
    std::string expected_member;
  };
  const Case cases[] = {
      {1, R"("chat_id":1,)"},
      {4294967295, R"("chat_id":4294967295,)"},
      {4294967296, R"("chat_id":4294967296,)"},
      {-1, R"("chat_id":-1,)"},
      {-1001234567890, R"("chat_id":-1001234567890,)"},
      {INT64_MAX, R"("chat_id":9223372036854775807,)"},
      {INT64_MIN, R"("chat_id":-9223372036854775808,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chat_id);
    const std::string body = write_message_body(MessageBody{c.chat_id, "x", "markdown"});
    EXPECT_EQ(body.substr(1, c.expected_member.size()), c.expected_member);
  }
}

TEST(MessageBody, StringEscapes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00", 1), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x0b", R"("\u000b")"},
      {"\x1f", R"("\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"\xF0\x9F\x9B\x91 *bold* `code`", "\"\xF0\x9F\x9B\x91 *bold* `code`\""},
      // Bytes that are not UTF-8 pass through untouched: the text is not checked.
      {"\xff\xfe", "\"\xff\xfe\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(MessageBody, LongTextIsWrittenWhole) {
  const std::string text(100000, 'x');
  const std::string body = write_message_body(MessageBody{7, text, "markdown"});
  EXPECT_EQ(body, R"({"chat_id":7,"text":")" + text + R"(","parse_mode":"markdown"})");
}

}  // namespace
}  // namespace quorvel::notify
