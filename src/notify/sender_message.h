#pragma once

// The message that the check hands to the sender on the sender's standard input: the bot key,
// the chat id and the text, and nothing else of the settings. Byte layout, in this order:
//
//   "QVS1"        4 bytes: the layout's tag
//   key length    8 bytes: unsigned, least significant byte first
//   key           the bot key's bytes, as configured (any bytes, NUL and line feed included)
//   chat id       8 bytes: signed (two's complement), least significant byte first
//   text length   8 bytes: unsigned, least significant byte first
//   text          the message's bytes, unchanged
//
// and nothing after the text. The key never travels anywhere else: not in the sender's
// arguments, not in its environment.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace quorvel::notify {

// The exit status of a sender that could not read or parse its input. It then prints nothing;
// the check reports it.
inline constexpr int kUnreadableMessageStatus = 65;

// One message as the sender receives it.
struct SenderMessage {
  settings::Telegram telegram;
  std::string text;
};

// The bytes that come before the text: tag, key length, key, chat id and text length. The
// whole message is this followed by the text's text_size bytes.
[[nodiscard]] std::string sender_message_head(const settings::Telegram& telegram,
                                              std::size_t text_size);

// Reads a whole message from input. nullopt when input does not follow the layout: another
// tag, a length that runs past the end, or bytes after the text. The text is moved out of
// input, not copied.
[[nodiscard]] std::optional<SenderMessage> parse_sender_message(std::string input);

// Reads descriptor fd to its end (repeating interrupted reads) and parses what came.
// nullopt when a read fails or the input does not parse.
[[nodiscard]] std::optional<SenderMessage> read_sender_message(int fd);

}  // namespace quorvel::notify
