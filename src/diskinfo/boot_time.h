#pragma once

#include <cstdint>
#include <string>

namespace quorvel::diskinfo {

// The "btime" value of "/proc/stat" (the boot time in seconds since the epoch); when the file
// cannot be read or has no btime line, the seconds since boot by CLOCK_BOOTTIME, or 0.
[[nodiscard]] std::uint64_t read_boot_time();

// read_boot_time over the file "stat_path".
[[nodiscard]] std::uint64_t read_boot_time_from(const std::string& stat_path);

}  // namespace quorvel::diskinfo
