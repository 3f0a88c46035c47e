#include "notify/sender_message.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace quorvel::notify {
namespace {

constexpr std::string_view kTag = "QVS1";
constexpr std::size_t kNumberSize = 8;

void append_number(std::string& out, std::uint64_t value) {
  for (std::size_t i = 0; i < kNumberSize; ++i) {
    out.push_back(static_cast<char>(value & 0xFF));
    value >>= 8;
  }
}

// Takes the next eight bytes of input at pos as a number; nullopt when fewer are left.
std::optional<std::uint64_t> take_number(std::string_view input, std::size_t& pos) {
  if (input.size() - pos < kNumberSize) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = kNumberSize; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(input[pos + i]);
  }
  pos += kNumberSize;
  return value;
}

// The size of the whole message that input begins, head and text, once input holds the head up
// to the text length; nullopt before, or when the head cannot be read (another tag, a key that
// runs past the end of the bytes). Says nothing about whether the rest will come.
std::optional<std::uint64_t> announced_size(std::string_view input) {
  if (!input.starts_with(kTag)) return std::nullopt;
  std::size_t pos = kTag.size();
  const auto key_size = take_number(input, pos);
  if (!key_size || *key_size > input.size() - pos) return std::nullopt;
  pos += *key_size;
  const auto chat_id = take_number(input, pos);
  const auto text_size = chat_id ? take_number(input, pos) : std::nullopt;
  if (!text_size || *text_size > UINT64_MAX - pos) return std::nullopt;
  return pos + *text_size;
}

}  // namespace

std::string sender_message_head(const settings::Telegram& telegram, std::size_t text_size) {
  std::string head;
  head.reserve(kTag.size() + 3 * kNumberSize + telegram.api_key.size());
  head += kTag;
  append_number(head, telegram.api_key.size());
  head += telegram.api_key;
  append_number(head, static_cast<std::uint64_t>(telegram.chat_id));
  append_number(head, text_size);
  return head;
}

std::optional<SenderMessage> parse_sender_message(std::string input) {
  const std::string_view view = input;
  if (!view.starts_with(kTag)) return std::nullopt;
  std::size_t pos = kTag.size();
  const auto key_size = take_number(view, pos);
  if (!key_size || *key_size > view.size() - pos) return std::nullopt;
  std::string key(view.substr(pos, *key_size));
  pos += *key_size;
  const auto chat_id = take_number(view, pos);
  const auto text_size = chat_id ? take_number(view, pos) : std::nullopt;
  if (!text_size || *text_size != view.size() - pos) return std::nullopt;
  input.erase(0, pos);
  return SenderMessage{settings::Telegram{std::move(key), static_cast<std::int64_t>(*chat_id)},
                       std::move(input)};
}

std::optional<SenderMessage> read_sender_message(int fd) {
  // Once the head has come, the buffer takes the size it announces in one step, so that a text
  // of a hundred megabytes lands in memory once, instead of in a buffer that doubles again and
  // again (each step a copy into fresh pages, which is what such a text costs most). The size
  // is only room: a head that promises more than kLargestRoom gets that much, and the buffer
  // grows past it as bytes come; bytes that do not match the head are refused by the parse.
  constexpr std::size_t kChunkSize = 64 * 1024;
  constexpr std::uint64_t kLargestRoom = std::uint64_t{1} << 30;
  std::string input;
  bool sized = false;
  char chunk[kChunkSize];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    input.append(chunk, static_cast<std::size_t>(n));
    if (!sized) {
      if (const auto size = announced_size(input)) {
        input.reserve(std::min(*size, kLargestRoom));
        sized = true;
      }
    }
  }
  return parse_sender_message(std::move(input));
}

}  // namespace quorvel::notify
