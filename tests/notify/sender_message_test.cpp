#include "notify/sender_message.h"

#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/child_process.h"

namespace quorvel::notify {
namespace {

// A key and a text that a line- or NUL-based framing would cut: NUL, line feed, bytes that
// are not UTF-8, and the layout's own tag.
const std::string kOddKey("12:a\0b\nc\xFF", 10);
const std::string kOddText("QVS1 line\n\0\xC3(\xF0\x9F\x9B\x91 end", 21);

std::string number(std::uint64_t value) {
  std::string bytes;
  for (int i = 0; i < 8; ++i, value >>= 8) bytes.push_back(static_cast<char>(value & 0xFF));
  return bytes;
}

TEST(SenderMessage, LayoutByteForByte) {
  const std::string head = sender_message_head({kOddKey, -1001234567890}, kOddText.size());
  const std::string expected = std::string("QVS1") + std::string("\x0A\0\0\0\0\0\0\0", 8) +
                               kOddKey + std::string("\x2E\xED\xC4\xE1\x16\xFF\xFF\xFF", 8) +
                               std::string("\x15\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(head, expected);
}

TEST(SenderMessage, EveryKeyChatIdAndTextComesBackWhole) {
  struct Case {
    const char* name;
    std::string key;
    std::int64_t chat_id;
    std::string text;
  };
  const Case cases[] = {
      {"odd bytes", kOddKey, -1001234567890, kOddText},
      {"empty text", "123:abc", 42, ""},
      {"empty key", "", 42, "hi"},
      {"largest chat id", "k", INT64_MAX, "t"},
      {"smallest chat id", "k", INT64_MIN, "t"},
      {"a megabyte of text", "k", 1, std::string(1 << 20, '\n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message =
        parse_sender_message(sender_message_head({c.key, c.chat_id}, c.text.size()) + c.text);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->telegram.api_key, c.key);
    EXPECT_EQ(message->telegram.chat_id, c.chat_id);
    EXPECT_EQ(message->text, c.text);
  }
}

TEST(SenderMessage, InputOutsideTheLayoutIsRefused) {
  const std::string whole = sender_message_head({"key", 42}, 4) + "text";
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"empty", ""},
      {"another tag", "QVS2" + whole.substr(4)},
      {"tag alone", "QVS1"},
      {"cut inside the key length", whole.substr(0, 9)},
      {"key longer than the input", "QVS1" + number(1000) + "key"},
      {"key length near the largest", "QVS1" + number(UINT64_MAX - 2) + whole.substr(12)},
      {"cut inside the chat id", whole.substr(0, 4 + 8 + 3 + 5)},
      {"cut inside the text length", whole.substr(0, 4 + 8 + 3 + 8 + 5)},
      {"text cut short", whole.substr(0, whole.size() - 1)},
      {"a byte after the text", whole + "!"},
      {"text length near the largest",
       whole.substr(0, 4 + 8 + 3 + 8) + number(UINT64_MAX) + "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_sender_message(c.input).has_value());
  }
  EXPECT_TRUE(parse_sender_message(whole).has_value());
}

// What read_sender_message makes of input written into a pipe by another process, piece bytes
// at a time (the reader sees reads of any size up to that).
std::optional<SenderMessage> read_through_pipe(const std::string& input, std::size_t piece) {
  auto pipe = make_pipe();
  EXPECT_TRUE(pipe.has_value());
  if (!pipe) return std::nullopt;
  const pid_t writer = ::fork();
  EXPECT_GE(writer, 0);
  if (writer < 0) return std::nullopt;
  if (writer == 0) {
    pipe->read.reset();
    for (std::size_t at = 0; at < input.size();) {
      const ssize_t n = ::write(pipe->write.get(), input.data() + at,
                                std::min<std::size_t>(piece, input.size() - at));
      if (n <= 0) ::_exit(1);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  pipe->write.reset();
  auto message = read_sender_message(pipe->read.get());
  const auto status = wait_for_child(writer);
  EXPECT_TRUE(status.has_value());
  if (status) {
    EXPECT_EQ(*status, 0) << "the reader stopped before the end of its input";
  }
  return message;
}

// Read from a pipe in many pieces, more than the pipe holds at once.
TEST(SenderMessage, ReadFromAPipeToItsEnd) {
  const std::string text(300'000, 'x');
  const auto message =
      read_through_pipe(sender_message_head({kOddKey, 7}, text.size()) + text, 4000);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->telegram.api_key, kOddKey);
  EXPECT_EQ(message->text, text);
}

// The reader takes room for the text that the head announces before the text has come: the
// head may arrive a byte at a time, and what it announces may be false or beyond any memory.
TEST(SenderMessage, PipeInputIsJudgedWholeWhateverTheHeadAnnounces) {
  const std::string whole = sender_message_head({kOddKey, 7}, 5) + "hello";
  const std::string up_to_text_length = whole.substr(0, 4 + 8 + kOddKey.size() + 8);
  struct Case {
    const char* name;
    std::string input;
    std::size_t piece;
    bool accepted;
  };
  const Case cases[] = {
      {"the head a byte at a time", whole, 1, true},
      {"a byte after the text", whole + "!", 4000, false},
      {"text cut short", whole.substr(0, whole.size() - 1), 4000, false},
      {"a terabyte announced", up_to_text_length + number(std::uint64_t{1} << 40) + "hello", 4000,
       false},
      {"text length near the largest", up_to_text_length + number(UINT64_MAX) + "hello", 4000,
       false},
      {"another tag, then as much as the pipe holds",
       "QVS2" + whole.substr(4) + std::string(200'000, 'x'), 4000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = read_through_pipe(c.input, c.piece);
    EXPECT_EQ(message.has_value(), c.accepted);
    if (message) {
      EXPECT_EQ(message->text, "hello");
    }
  }
}

}  // namespace
}  // namespace quorvel::notify
