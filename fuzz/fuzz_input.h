#pragma once

// Splitting a fuzzer's input into the pieces a target feeds to the code under test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::fuzz {

// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces of text between NUL bytes (an empty text gives one empty piece).
inline std::vector<std::string> split_at_nul(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Stops the run with a message when a property the code promises does not hold; libFuzzer
// saves the input as a crash.
[[noreturn]] inline void property_failed(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

#define QUORVEL_FUZZ_CHECK(condition)                               \
  do {                                                              \
    if (!(condition)) ::quorvel::fuzz::property_failed(#condition); \
  } while (false)

}  // namespace quorvel::fuzz
