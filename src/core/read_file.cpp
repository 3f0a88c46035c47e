#include "core/read_file.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "core/utf8.h"

namespace quorvel {

Result<std::string> read_at_most(int fd, std::size_t capacity, std::size_t limit) {
  // Room, not content: the buffer is never zero-filled, so only the pages that a read fills
  // are touched. (A std::string would zero what it is resized to; the mount table of a large
  // host is megabytes.) The text is copied out once at the end.
  std::size_t size = std::clamp<std::size_t>(capacity, 1, std::max<std::size_t>(limit, 1));
  std::unique_ptr<char[]> buffer(new char[size]);
  std::size_t length = 0;
  while (length < limit) {
    if (length == size) {
      const std::size_t larger_size = size > limit / 2 ? limit : size * 2;
      std::unique_ptr<char[]> larger(new char[larger_size]);
      std::memcpy(larger.get(), buffer.get(), length);
      buffer = std::move(larger);
      size = larger_size;
    }
    const ssize_t n = ::read(fd, buffer.get() + length, size - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(posix_error("read", errno));
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  return std::string(buffer.get(), length);
}

Result<std::string> read_to_end(int fd, std::size_t capacity) {
  return read_at_most(fd, capacity, std::numeric_limits<std::size_t>::max());
}

Result<std::string> read_bytes_from_start(int fd, std::size_t capacity) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return tl::unexpected(posix_error("lseek", errno));
  return read_to_end(fd, capacity);
}

Result<std::string> read_all_from_start(int fd, std::size_t capacity) {
  Result<std::string> bytes = read_bytes_from_start(fd, capacity);
  if (bytes && !is_valid_utf8(*bytes)) {
    return tl::unexpected(Error{0, "file content is not valid UTF-8"});
  }
  return bytes;
}

}  // namespace quorvel
