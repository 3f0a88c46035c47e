#include "diskinfo/boot_time.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace quorvel::diskinfo {
namespace {

constexpr std::size_t kStatBufferSize = 8192;

// The first line of fd that begins with "btime", its newline removed; nullopt when the file
// ends without one or a read fails. Reads no further than that line's end.
std::optional<std::string> find_btime_line(int fd) {
  char buffer[kStatBufferSize];
  std::string line;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) {
      if (line.starts_with("btime")) return line;
      return std::nullopt;
    }
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, newline));
      if (line.starts_with("btime")) return line;
      line.clear();
      chunk.remove_prefix(newline + 1);
    }
  }
}

// The second space-separated piece of the line folded as decimal digits; every byte counts,
// as (byte - '0') modulo 256, and the sum wraps modulo 2^64. 0 when there is no second piece.
std::uint64_t btime_value(std::string_view line) {
  std::string_view value;
  int piece = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (line[pos] == ' ') {
      ++pos;
      continue;
    }
    std::size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    if (++piece == 2) {
      value = line.substr(pos, end - pos);
      break;
    }
    pos = end;
  }
  std::uint64_t result = 0;
  for (const char c : value) {
    const auto digit = static_cast<std::uint8_t>(static_cast<unsigned char>(c) - '0');
    result = result * 10 + digit;
  }
  return result;
}

// Seconds since boot, which is not a calendar time; 0 when the clock cannot be read.
std::uint64_t boot_clock_seconds() {
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec);
}

}  // namespace

std::uint64_t read_boot_time_from(const std::string& stat_path) {
  UniqueFd fd(::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return boot_clock_seconds();
  const std::optional<std::string> line = find_btime_line(fd.get());
  fd.reset();
  if (!line) return boot_clock_seconds();
  return btime_value(*line);
}

std::uint64_t read_boot_time() { return read_boot_time_from("/proc/stat"); }

}  // namespace quorvel::diskinfo
