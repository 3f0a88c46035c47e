#pragma once

// The compact JSON form of the sendMessage body, written straight into a byte buffer.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::notify {

// The body of a sendMessage request. Borrows the message text: `text` must stay live while the
// body is written.
struct MessageBody {
  std::int64_t chat_id = 0;
  std::string_view text;
  std::string_view parse_mode = "markdown";
};

// Appends s as a JSON string (between quotation marks) to out. Quotation mark and backslash get
// a backslash; 0x08, 0x09, 0x0A, 0x0C and 0x0D their two-character escapes; every other byte
// below 0x20 becomes \u00XX with lowercase hex digits. All other bytes, "/", 0x7F and UTF-8
// sequences included, are copied unchanged.
void append_json_string(std::string& out, std::string_view s);

// The compact JSON object {"chat_id":N,"text":"...","parse_mode":"..."}, members in that order,
// with chat_id in signed decimal. The buffer gets room for the whole body before it is written;
// the result holds exactly the JSON text. Cannot fail.
[[nodiscard]] std::string write_message_body(const MessageBody& body);

}  // namespace quorvel::notify
