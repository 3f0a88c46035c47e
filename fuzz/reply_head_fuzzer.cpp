// The reader of a reply's head, fed the input in pieces: the first byte sets the size of each
// piece, the rest is what the connection brings. The same bytes in one piece must give the same
// outcome.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "fuzz_input.h"
#include "notify/reply_head.h"

using namespace quorvel;

namespace {

using Progress = tl::expected<std::optional<notify::ReplyHead>, std::string>;

// Feeds bytes to a new reader step bytes at a time until it settles or the bytes run out.
Progress read_in_pieces(std::string_view bytes, std::size_t step) {
  notify::ReplyHeadReader reader;
  for (;;) {
    const std::string_view piece = bytes.substr(0, std::min(step, bytes.size()));
    bytes.remove_prefix(piece.size());
    Progress progress = reader.take(piece);
    // Between pieces the reader holds less than one head's limit.
    if (progress && !*progress) QUORVEL_FUZZ_CHECK(reader.held() < notify::kReplyHeadLimit);
    if (!progress || *progress || bytes.empty()) return progress;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = static_cast<std::size_t>(data[0]) * 64 + 1;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
  const Progress in_pieces = read_in_pieces(bytes, step);
  const Progress at_once = read_in_pieces(bytes, bytes.size() + 1);

  QUORVEL_FUZZ_CHECK(in_pieces.has_value() == at_once.has_value());
  if (!in_pieces) {
    QUORVEL_FUZZ_CHECK(in_pieces.error() == at_once.error());
    return 0;
  }
  QUORVEL_FUZZ_CHECK(in_pieces->has_value() == at_once->has_value());
  if (!*in_pieces) return 0;
  const notify::ReplyHead& head = **in_pieces;
  QUORVEL_FUZZ_CHECK(head.status == (*at_once)->status);
  QUORVEL_FUZZ_CHECK(head.location == (*at_once)->location);
  QUORVEL_FUZZ_CHECK(head.status <= 999);
  // Interim heads are skipped: the head that comes out is final.
  QUORVEL_FUZZ_CHECK(head.status < 100 || head.status > 199 || head.status == 101);
  return 0;
}
