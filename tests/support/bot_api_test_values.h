#pragma once

// The bot key, request body and proxy password that the sender's tests use, and the check that
// none of these secrets shows in a text the program printed.

#include <string>

#include <gtest/gtest.h>

namespace quorvel::test_support {

inline constexpr char kKey[] = "123456:SECRET-bot-key";
inline constexpr char kBody[] = R"({"chat_id":42,"text":"hi","parse_mode":"markdown"})";

inline void expect_no_secret(const std::string& text) {
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("123456"), std::string::npos) << text;
  EXPECT_EQ(text.find("p ss"), std::string::npos) << text;
  EXPECT_EQ(text.find("dXNlcjpwIHNz"), std::string::npos) << text;  // Base64 of user:p ss
}

}  // namespace quorvel::test_support
