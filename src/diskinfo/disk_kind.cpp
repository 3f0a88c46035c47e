#include "diskinfo/disk_kind.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/read_file.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "core/white_space.h"

namespace quorvel::diskinfo {
namespace {

enum class NameRule { kLink, kDigits, kPartition, kPlain };

NameRule name_rule(std::string_view dev) {
  if (dev.starts_with("/dev/mapper/")) return NameRule::kLink;
  if (dev.starts_with("/dev/sd")) return NameRule::kDigits;
  if (dev.starts_with("/dev/vd")) return NameRule::kDigits;
  if (dev.starts_with("/dev/nvme")) return NameRule::kPartition;
  if (dev.starts_with("/dev/root")) return NameRule::kLink;
  if (dev.starts_with("/dev/mmcblk")) return NameRule::kPartition;
  return NameRule::kPlain;
}

// realpath(3) of device, or a copy of device when it cannot be resolved.
std::string resolve_or_keep(std::string_view device) {
  const std::string path(device);
  if (path.find('\0') != std::string::npos) return path;
  const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr),
                                                          &::free);
  if (!resolved) return path;
  return std::string(resolved.get());
}

std::string_view strip_dev_prefixes(std::string_view path) {
  while (path.starts_with("/dev/")) path.remove_prefix(5);
  return path;
}

std::string_view strip_trailing(std::string_view name, std::string_view characters) {
  while (!name.empty() && characters.find(name.back()) != std::string_view::npos) {
    name.remove_suffix(1);
  }
  return name;
}

// The flag file's text, or empty when it is no regular file or cannot be read or is not UTF-8.
// The device field, and with it the path, is chosen by whoever mounts a file system (a FUSE
// mount's fsname, say), and opening a device node can act on its own (opening /dev/watchdog
// arms it; a FIFO waits for a writer). So the path is first opened with O_PATH, which reaches
// no driver, and only a regular file, as the block layer's attributes are, is then opened for
// reading, through the descriptor's own link so that it is the very file examined.
std::string read_flag(const std::string& path) {
  if (path.find('\0') != std::string::npos) return {};
  const UniqueFd where(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!where) return {};
  struct stat info {};
  if (::fstat(where.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  const std::string same_file = "/proc/self/fd/" + std::to_string(where.get());
  const UniqueFd fd(::open(same_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  Result<std::string> text = read_all_from_start(fd.get(), 8);
  if (!text) return {};
  return std::move(*text);
}

// Whether name stays one entry of the block folder: a name with "/" (a whole path, or one
// holding "..") or one that is "." or ".." would lead the flag path elsewhere.
bool is_single_entry(std::string_view name) {
  return name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// An optional single sign, then one or more ASCII digits and nothing else.
std::optional<std::int64_t> parse_int64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::string join_path(std::string_view left, std::string_view right) {
  if (right.starts_with('/')) return std::string(right);
  std::string joined(left);
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  joined.append(right);
  return joined;
}

DiskKind disk_kind_from_flag(std::string_view flag) {
  const std::optional<std::int64_t> number = parse_int64(trim_white_space(flag));
  if (!number) return DiskKind::unknown(-1);
  if (*number == 1) return DiskKind::rotational();
  if (*number == 0) return DiskKind::solid_state();
  return DiskKind::unknown(*number);
}

DiskKind detect_disk_kind(std::string_view device, std::string_view sys_block) {
  const std::string_view dev = is_valid_utf8(device) ? device : std::string_view();
  const std::string resolved = resolve_or_keep(device);
  const std::string_view real = is_valid_utf8(resolved) ? std::string_view(resolved) : "";

  // The rule is chosen by the unresolved text; the name is cut from the resolved one.
  std::string_view name;
  switch (name_rule(dev)) {
    case NameRule::kLink:
      // A resolved path resolves to itself, so the second call takes another rule or stops here.
      if (real != dev) return detect_disk_kind(real, sys_block);
      name = real;
      break;
    case NameRule::kPlain:
      name = strip_dev_prefixes(real);
      break;
    case NameRule::kDigits:
      name = strip_trailing(strip_dev_prefixes(real), "0123456789");
      break;
    case NameRule::kPartition:
      name = strip_trailing(strip_trailing(strip_dev_prefixes(real), "0123456789"), "p");
      break;
  }
  if (!is_single_entry(name)) return DiskKind::unknown(-1);
  const std::string flag_path = join_path(join_path(sys_block, name), "queue/rotational");
  return disk_kind_from_flag(read_flag(flag_path));
}

}  // namespace quorvel::diskinfo
