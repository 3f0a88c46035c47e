#include "notify/reply_head.h"

#include <utility>

#include "core/ascii.h"

namespace quorvel::notify {
namespace {

constexpr std::string_view kBadVersion = "bad version";
constexpr std::string_view kBadStatus = "bad status";
constexpr std::string_view kBadReason = "bad reason";
constexpr std::string_view kBadField = "bad field";
constexpr std::string_view kBadValue = "bad value";
constexpr std::string_view kBadLineEnding = "bad line ending";

using HeadResult = tl::expected<std::optional<HeadAtStart>, std::string>;

HeadResult fault(std::string_view text) { return tl::unexpected(std::string(text)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// https://www.rfc-editor.org/rfc/rfc9110#section-5.6.2 (tchar)
bool is_token_char(char c) {
  const char lower = static_cast<char>(c | 0x20);
  if (is_digit(c) || (lower >= 'a' && lower <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// HTAB, SP, VCHAR or obs-text: what a reason phrase or a field value may hold.
bool is_text(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}

// The end of a line of text that starts at from. A line ends in LF, and a CR right before that LF
// belongs to the line's end (https://www.rfc-editor.org/rfc/rfc9112#section-2.2); any other CR
// is bare.
struct LineEnd {
  enum Kind { kMore, kFound, kBadChar, kBadEnding } kind = kMore;
  std::size_t text_end = 0;  // where the line's CR LF or LF starts, when found
  std::size_t next = 0;      // the first byte after the line's end, when found
};

LineEnd find_line_end(std::string_view in, std::size_t from) {
  for (std::size_t at = from; at < in.size(); ++at) {
    if (is_text(in[at])) continue;
    if (in[at] == '\n') return {LineEnd::kFound, at, at + 1};
    if (in[at] != '\r') return {LineEnd::kBadChar};
    if (at + 1 == in.size()) return {LineEnd::kMore};
    if (in[at + 1] != '\n') return {LineEnd::kBadEnding};
    return {LineEnd::kFound, at, at + 2};
  }
  return {LineEnd::kMore};
}

bool is_line_end_char(char c) { return c == '\r' || c == '\n'; }

}  // namespace

// https://www.rfc-editor.org/rfc/rfc9112#section-4 (status line) and section 5 (field lines).
HeadResult parse_reply_head(std::string_view in) {
  // "HTTP/1.", one digit and a space; each byte is judged as soon as it has come. A minor version
  // above 1 is read as 1.1 (https://www.rfc-editor.org/rfc/rfc9110#section-2.5).
  static constexpr std::string_view kVersion = "HTTP/1.? ";  // "?": any digit
  std::size_t at = 0;
  for (; at < kVersion.size(); ++at) {
    if (at == in.size()) return std::nullopt;
    const bool fits = kVersion[at] == '?' ? is_digit(in[at]) : in[at] == kVersion[at];
    if (!fits) return fault(kBadVersion);
  }
  HeadAtStart found;
  for (const std::size_t digits_end = at + 3; at < digits_end; ++at) {
    if (at == in.size()) return std::nullopt;
    if (!is_digit(in[at])) return fault(kBadStatus);
    found.head.status = found.head.status * 10 + static_cast<unsigned>(in[at] - '0');
  }
  // A space and the reason, or no reason at all: many servers end the line right after the code.
  if (at == in.size()) return std::nullopt;
  if (in[at] == ' ') {
    ++at;
  } else if (!is_line_end_char(in[at])) {
    return fault(kBadStatus);
  }

  const LineEnd reason_end = find_line_end(in, at);
  if (reason_end.kind == LineEnd::kMore) return std::nullopt;
  if (reason_end.kind == LineEnd::kBadChar) return fault(kBadReason);
  if (reason_end.kind == LineEnd::kBadEnding) return fault(kBadLineEnding);
  at = reason_end.next;

  for (;;) {
    if (at == in.size()) return std::nullopt;
    if (is_line_end_char(in[at])) {
      // The empty line that ends the head.
      const LineEnd end = find_line_end(in, at);
      if (end.kind == LineEnd::kMore) return std::nullopt;
      if (end.kind != LineEnd::kFound) return fault(kBadLineEnding);
      found.length = end.next;
      return found;
    }

    const std::size_t name_start = at;
    for (;; ++at) {
      if (at == in.size()) return std::nullopt;
      if (in[at] == ':') break;
      if (!is_token_char(in[at])) return fault(kBadField);
    }
    if (at == name_start) return fault(kBadField);
    const std::string_view name = in.substr(name_start, at - name_start);
    ++at;  // the colon

    // The value: its line, and the lines that continue it, each trimmed of blanks at both ends;
    // the parts that are not empty are joined by one space.
    std::string value;
    for (;;) {
      while (at < in.size() && is_blank(in[at])) ++at;
      if (at == in.size()) return std::nullopt;
      const LineEnd end = find_line_end(in, at);
      if (end.kind == LineEnd::kMore) return std::nullopt;
      if (end.kind == LineEnd::kBadChar) return fault(kBadValue);
      if (end.kind == LineEnd::kBadEnding) return fault(kBadLineEnding);
      std::size_t part_end = end.text_end;
      while (part_end > at && is_blank(in[part_end - 1])) --part_end;
      if (part_end > at) {
        if (!value.empty()) value += ' ';
        value.append(in.substr(at, part_end - at));
      }
      at = end.next;
      // One byte past the line decides whether the value goes on.
      if (at == in.size()) return std::nullopt;
      if (!is_blank(in[at])) break;
    }
    if (!found.head.location && equals_ignoring_ascii_case(name, "location")) {
      found.head.location = std::move(value);
    }
  }
}

tl::expected<std::optional<ReplyHead>, std::string> ReplyHeadReader::take(std::string_view bytes) {
  pending_.append(bytes);
  for (;;) {
    // Nothing past the limit is looked at, so the outcome is the same however the bytes came.
    HeadResult parsed = parse_reply_head(std::string_view(pending_).substr(0, kReplyHeadLimit));
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    if (!*parsed) {
      if (pending_.size() >= kReplyHeadLimit) return tl::unexpected(std::string(kHeadLimitText));
      return std::nullopt;
    }
    const unsigned status = (*parsed)->head.status;
    // https://www.rfc-editor.org/rfc/rfc9110#section-15.2: a 1xx head is interim and the reply
    // follows it, except a 101, after which the connection speaks another protocol.
    if (status < 100 || status > 199 || status == 101) return std::move((*parsed)->head);
    pending_.erase(0, (*parsed)->length);
  }
}

}  // namespace quorvel::notify
