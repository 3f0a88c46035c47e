#include "core/result.h"

#include <string.h>

namespace quorvel {

Error posix_error(std::string_view context, int err) { return Error{err, std::string(context)}; }

std::string os_error_text(int err) {
  char buffer[256];
  // GNU strerror_r: returns a pointer that may or may not point into buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return std::string(text);
}

}  // namespace quorvel
