#include "diskinfo/mount_table.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/unique_fd.h"
#include "core/utf8.h"
#include "diskinfo/disk_kind.h"
#include "diskinfo/usb_devices.h"
#include "diskinfo/white_space.h"

namespace quorvel::diskinfo {
namespace {

// Pseudo and memory file systems that never hold the watched data.
constexpr std::array<std::string_view, 11> kHiddenTypes = {
    "proc",    "sysfs",   "tmpfs",    "rootfs",   "cgroup",     "pstore",
    "cgroup2", "iso9660", "devtmpfs", "squashfs", "rpc_pipefs",
};

// Takes the next line from the cursor: LF ends a line, one CR before it is dropped, and text
// after the last LF is a line only when it is not empty.
std::optional<std::string_view> take_line(MountLineCursor& cursor) {
  if (cursor.last_line_taken) return std::nullopt;
  const std::string_view text = cursor.text;
  const std::size_t begin = cursor.next_line;
  const std::size_t lf = text.find('\n', begin);
  std::string_view line;
  if (lf == std::string_view::npos) {
    cursor.last_line_taken = true;
    cursor.next_line = text.size();
    if (begin >= text.size()) return std::nullopt;
    line = text.substr(begin);
  } else {
    line = text.substr(begin, lf - begin);
    cursor.next_line = lf + 1;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void replace_all(std::string& text, std::string_view from, char to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), 1, to);
    pos += 1;
  }
}

// The kernel writes a backslash, space, tab and newline in a mount point as octal escapes.
// The backslash goes first, so "\134040" ends as a single space.
std::string unescape_mount_point(std::string_view field) {
  std::string path(field);
  if (path.find('\\') == std::string::npos) return path;
  replace_all(path, "\\134", '\\');
  replace_all(path, "\\040", ' ');
  replace_all(path, "\\011", '\t');
  replace_all(path, "\\012", '\n');
  return path;
}

bool is_hidden_type(std::string_view fs_type) {
  return std::find(kHiddenTypes.begin(), kHiddenTypes.end(), fs_type) != kHiddenTypes.end();
}

// Byte prefixes, not path components: "/sysroot" and "/running" are system mounts too.
bool is_system_mount_point(std::string_view mount_point) {
  if (mount_point.starts_with("/sys") || mount_point.starts_with("/proc")) return true;
  return mount_point.starts_with("/run") && !mount_point.starts_with("/run/media");
}

bool is_usb_target(std::string_view device, std::span<const std::string> usb_targets) {
  return std::any_of(usb_targets.begin(), usb_targets.end(),
                     [device](const std::string& target) { return target == device; });
}

}  // namespace

Result<std::string> read_bytes_from_start(int fd, std::size_t capacity) {
  std::string buffer(std::max<std::size_t>(capacity, 1), '\0');
  if (::lseek(fd, 0, SEEK_SET) < 0) return tl::unexpected(posix_error("lseek", errno));
  std::size_t length = 0;
  for (;;) {
    if (length == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t n = ::read(fd, buffer.data() + length, buffer.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(posix_error("read", errno));
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  buffer.resize(length);
  return buffer;
}

Result<std::string> read_all_from_start(int fd, std::size_t capacity) {
  Result<std::string> bytes = read_bytes_from_start(fd, capacity);
  if (bytes && !is_valid_utf8(*bytes)) {
    return tl::unexpected(Error{0, "file content is not valid UTF-8"});
  }
  return bytes;
}

std::optional<DiskEntry> next_mounted_disk(MountLineCursor& cursor) {
  while (const std::optional<std::string_view> line = take_line(cursor)) {
    // Whoever may mount a file system chooses its mount point's bytes; one such line must not
    // hide the others. LF never occurs inside a UTF-8 sequence, so lines can be judged alone.
    if (!is_valid_utf8(*line)) continue;
    FieldSplitter fields(*line);
    const std::string_view device = fields.next();
    const std::string_view mount_field = fields.next();
    const std::string_view fs_type = fields.next();
    std::string mount_point = unescape_mount_point(mount_field);

    if (is_hidden_type(fs_type)) continue;
    if (is_system_mount_point(mount_point)) continue;
    if (device.starts_with("sunrpc")) continue;

    const DiskKind kind = detect_disk_kind(device, cursor.sources->sys_block);
    struct statvfs stats {};
    // A NUL inside the path cannot be passed to the kernel; it fails like any other statvfs.
    if (mount_point.find('\0') != std::string::npos) continue;
    if (cursor.sources->statvfs(mount_point.c_str(), &stats) != 0) continue;
    // Both products wrap modulo 2^64, and both use f_bsize as the block size.
    const std::uint64_t block_size = stats.f_bsize;
    const std::uint64_t total = block_size * static_cast<std::uint64_t>(stats.f_blocks);
    if (total == 0) continue;
    const std::uint64_t available = block_size * static_cast<std::uint64_t>(stats.f_bavail);

    DiskEntry entry;
    entry.kind = kind;
    entry.device_name = std::string(device);
    entry.fs_type = std::string(fs_type);
    entry.mount_point = std::move(mount_point);
    entry.total_bytes = total;
    entry.available_bytes = available;
    entry.removable = is_usb_target(device, cursor.usb_targets);
    return entry;
  }
  return std::nullopt;
}

std::string read_mount_table(const std::string& mount_table) {
  const UniqueFd fd(::open(mount_table.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  Result<std::string> text = read_bytes_from_start(fd.get(), 16385);
  if (!text) return {};
  return std::move(*text);
}

void refresh_disk_list(DiskList& disks, const DiskSources& sources) {
  DiskList fresh;
  {
    const std::string text = read_mount_table(sources.mount_table);
    const std::vector<std::string> usb_targets = gather_usb_device_targets(sources.usb_links);
    MountLineCursor cursor(text, usb_targets, sources);
    while (std::optional<DiskEntry> entry = next_mounted_disk(cursor)) {
      fresh.push_back(std::move(*entry));
    }
  }
  disks = std::move(fresh);
}

}  // namespace quorvel::diskinfo
