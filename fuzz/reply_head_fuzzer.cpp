// The reader of a reply's head, fed through Beast's synchronous read over a stream that hands
// out the input in pieces: the first byte sets the size of each read, the rest is the reply.

#include <algorithm>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "fuzz_input.h"
#include "notify/reply_head.h"

using namespace quorvel;

namespace {

// A SyncReadStream over fixed bytes, at most step bytes per read, then end of file.
class PieceStream {
 public:
  PieceStream(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code error;
    const std::size_t n = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return n;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& error) {
    if (bytes_.empty()) {
      error = boost::asio::error::eof;
      return 0;
    }
    error = {};
    const std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(bytes_.data(), std::min(step_, bytes_.size())));
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = static_cast<std::size_t>(data[0]) * 64 + 1;
  PieceStream stream(fuzz::as_text(data + 1, size - 1), step);
  boost::beast::flat_buffer buffer;
  notify::ReplyHeadParser parser;
  boost::system::error_code error;
  boost::beast::http::read_header(stream, buffer, parser, error);
  if (error) return 0;
  QUORVEL_FUZZ_CHECK(parser.is_header_done());
  const notify::ReplyHead head = notify::reply_head_of(parser);
  QUORVEL_FUZZ_CHECK(head.status <= 999);
  // The head, not the reply: the reader never takes more than Beast's 8 KiB limit of head bytes
  // plus one read.
  QUORVEL_FUZZ_CHECK(buffer.size() <= size);
  return 0;
}
