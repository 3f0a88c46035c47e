#pragma once

// Reading an open file whole. Each read interrupted by a signal is repeated; none of these
// functions closes the descriptor.

#include <cstddef>
#include <string>

#include "core/result.h"

namespace quorvel {

// The bytes of fd from its current offset to its end, whatever they are, in a buffer that starts
// with room for "capacity" bytes and doubles as it fills. Works on pipes and other unseekable
// files. Errors: the errno of a failed read (context "read").
[[nodiscard]] Result<std::string> read_to_end(int fd, std::size_t capacity);

// As read_to_end, but stops once "limit" bytes have been read: read(2) is never asked for more
// than limit bytes in all, so the buffer never exceeds limit and whatever lies beyond stays
// unread (in a pipe, for its next reader). A result of exactly limit bytes may therefore be cut
// short; ask for one byte more than you accept to tell.
[[nodiscard]] Result<std::string> read_at_most(int fd, std::size_t capacity, std::size_t limit);

// read_to_end from offset 0: the file is rewound first.
// Errors: the errno of a failed lseek (context "lseek", ESPIPE for a pipe) or read.
[[nodiscard]] Result<std::string> read_bytes_from_start(int fd, std::size_t capacity);

// As read_bytes_from_start, for a file that must hold UTF-8 text.
// Errors: those of read_bytes_from_start; code 0 when the bytes are not valid UTF-8.
[[nodiscard]] Result<std::string> read_all_from_start(int fd, std::size_t capacity);

}  // namespace quorvel
