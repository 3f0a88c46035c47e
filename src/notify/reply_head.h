#pragma once

// The head of an HTTP/1.1 reply (status line and headers, no body) and the parser that reads it.

#include <optional>
#include <string>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace quorvel::notify {

// What the client takes from a reply's head.
struct ReplyHead {
  unsigned status = 0;
  std::optional<std::string> location;  // the Location header's value as sent
};

// Reads a reply's status line and headers; its body is never read. Beast's limits apply: a head
// longer than 8 KiB fails with http::error::header_limit, so a peer cannot make it grow.
using ReplyHeadParser = boost::beast::http::response_parser<boost::beast::http::empty_body>;

// The head that parser has read; REQUIRES: parser.is_header_done().
[[nodiscard]] ReplyHead reply_head_of(const ReplyHeadParser& parser);

}  // namespace quorvel::notify
