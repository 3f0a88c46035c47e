#pragma once

// The head of an HTTP/1.x reply (status line and header fields, no body) and its reader.
//
// The client takes the head alone as the reply and never reads a body, so no field that frames
// a body (Content-Length, Transfer-Encoding) is interpreted: a head that announces a huge body,
// conflicting lengths or a chunked body is a reply like any other. Only the syntax of the status
// line and of the field lines is checked, with the words of Beast's parser for its failures.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quorvel::notify {

// What the client takes from a reply's head.
struct ReplyHead {
  unsigned status = 0;                  // the status line's three digits: 0 to 999
  std::optional<std::string> location;  // the first Location field's value (folds joined by " ")
};

// The most bytes that one head may take, its status line and final empty line included.
inline constexpr std::size_t kReplyHeadLimit = 8192;
inline constexpr std::string_view kHeadLimitText = "header limit exceeded";

// A complete head at the start of some bytes.
struct HeadAtStart {
  std::size_t length = 0;  // the head's bytes, its final empty line included
  ReplyHead head;
};

// Judges bytes that begin with a reply head: the head once it is complete; nullopt while the
// bytes so far are a valid beginning of one; or the first fault: "bad version" (not "HTTP/1.",
// one digit and a space), "bad status" (not three digits followed by a space or the line's end),
// "bad reason", "bad field" (a name that is empty or not a token), "bad value" (a control
// character) or "bad line ending" (a CR not followed by LF). A line ends in CR LF or in LF alone,
// mixed as they come; a line that starts with a space or tab continues the field above it
// (obs-fold). Pure: no limit is applied here.
[[nodiscard]] tl::expected<std::optional<HeadAtStart>, std::string> parse_reply_head(
    std::string_view bytes);

// Reads the final head of a reply from the bytes of a connection, in whatever pieces they come.
// Interim heads (status 100 to 199 except 101) are skipped and the next head is read; a 101 is
// final. A head that has not ended within kReplyHeadLimit bytes fails with kHeadLimitText
// without more bytes being taken. Bytes after the final head, the body, are never looked at.
// The outcome does not depend on how the bytes are cut into pieces.
class ReplyHeadReader {
 public:
  // Takes the next bytes of the connection. Returns the final head once it is complete, nullopt
  // when more bytes are needed, or the failure text (see parse_reply_head).
  // REQUIRES: no earlier call returned a head or a failure.
  [[nodiscard]] tl::expected<std::optional<ReplyHead>, std::string> take(std::string_view bytes);

  // The bytes held between calls: at most kReplyHeadLimit, plus the last piece while it is
  // being judged.
  [[nodiscard]] std::size_t held() const { return pending_.size(); }

 private:
  std::string pending_;  // the bytes of the head being read
};

}  // namespace quorvel::notify
