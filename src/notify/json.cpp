#include "notify/json.h"

#include <array>
#include <charconv>

namespace quorvel::notify {

namespace {

// What each byte adds to a JSON string beyond itself: 1 for a two-character escape, 5 for
// \u00XX, 0 for a byte copied unchanged.
constexpr std::array<unsigned char, 256> kExtraBytes = [] {
  std::array<unsigned char, 256> extra{};
  for (int byte = 0; byte < 0x20; ++byte) extra[byte] = 5;
  for (const char byte : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) {
    extra[static_cast<unsigned char>(byte)] = 1;
  }
  return extra;
}();

// The size of s written as a JSON string, quotation marks included.
std::size_t json_string_size(std::string_view s) {
  std::size_t size = s.size() + 2;
  for (const char c : s) size += kExtraBytes[static_cast<unsigned char>(c)];
  return size;
}

// The longest decimal form of a 64-bit signed value, sign included.
constexpr std::size_t kDecimalSize = 20;

void append_decimal(std::string& out, std::int64_t value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 bytes hold every 64-bit value with its sign
  out.append(digits, end);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs of bytes that need no escape are copied whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (kExtraBytes[byte] == 0) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (byte) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case 0x08:
        out.append("\\b");
        break;
      case 0x09:
        out.append("\\t");
        break;
      case 0x0A:
        out.append("\\n");
        break;
      case 0x0C:
        out.append("\\f");
        break;
      case 0x0D:
        out.append("\\r");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0F]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string write_message_body(const MessageBody& body) {
  // Room for the whole body (the chat id at its longest) before the first byte: a text of a
  // hundred megabytes is written into memory once, not copied again at each doubling.
  std::string out;
  out.reserve(json_string_size("chat_id") + json_string_size("text") + json_string_size(body.text) +
              json_string_size("parse_mode") + json_string_size(body.parse_mode) + kDecimalSize +
              7);
  out.push_back('{');
  append_json_string(out, "chat_id");
  out.push_back(':');
  append_decimal(out, body.chat_id);
  out.push_back(',');
  append_json_string(out, "text");
  out.push_back(':');
  append_json_string(out, body.text);
  out.push_back(',');
  append_json_string(out, "parse_mode");
  out.push_back(':');
  append_json_string(out, body.parse_mode);
  out.push_back('}');
  return out;
}

}  // namespace quorvel::notify
