#include "notify/json.h"

#include <charconv>

namespace quorvel::notify {

namespace {

constexpr std::size_t kInitialBodyCapacity = 128;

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
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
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
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string write_message_body(const MessageBody& body) {
  std::string out;
  out.reserve(kInitialBodyCapacity);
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
