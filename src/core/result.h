#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quorvel {

// A failure of a system call: the error number and what was being done.
struct Error {
  int code = 0;         // errno value, 0 when the failure has none
  std::string context;  // what was being attempted, for diagnostics only
};

template <class T, class E = Error>
using Result = tl::expected<T, E>;

// Turns an errno value into an Error in one place.
[[nodiscard]] Error posix_error(std::string_view context, int err);

// The operating system's description of an error number, as strerror_r gives it.
[[nodiscard]] std::string os_error_text(int err);

}  // namespace quorvel
