#include "diskinfo/mount_table.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/read_file.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "diskinfo/disk_kind.h"
#include "diskinfo/usb_devices.h"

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

// The byte that an escape at the start of text stands for, or nullopt when text does not begin
// with one. The kernel escapes exactly these four bytes, as a backslash and three octal digits;
// it writes no other escape, so any other backslash sequence is taken as written.
std::optional<char> escaped_byte(std::string_view text) {
  if (text.size() < 4 || text[0] != '\\') return std::nullopt;
  const std::string_view digits = text.substr(1, 3);
  if (digits == "040") return ' ';
  if (digits == "011") return '\t';
  if (digits == "012") return '\n';
  if (digits == "134") return '\\';
  return std::nullopt;
}

// The mount point that the kernel wrote as field. One pass from left to right: a backslash that
// an escape gave is never read again, so "\134040" is a backslash followed by "040".
std::string unescape_mount_point(std::string_view field) {
  std::string path;
  path.reserve(field.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t backslash = field.find('\\', pos);
    path.append(field.substr(pos, backslash - pos));
    if (backslash == std::string_view::npos) return path;
    if (const std::optional<char> byte = escaped_byte(field.substr(backslash))) {
      path.push_back(*byte);
      pos = backslash + 4;
    } else {
      path.push_back('\\');
      pos = backslash + 1;
    }
  }
}

bool is_hidden_type(std::string_view fs_type) {
  return std::find(kHiddenTypes.begin(), kHiddenTypes.end(), fs_type) != kHiddenTypes.end();
}

// Byte prefixes, not path components: "/sysroot" and "/running" are system mounts too.
bool is_system_mount_point(std::string_view mount_point) {
  if (mount_point.starts_with("/sys") || mount_point.starts_with("/proc")) return true;
  return mount_point.starts_with("/run") && !mount_point.starts_with("/run/media");
}

// The first three fields of a mount-table line: device, mount point as written, type.
struct LineFields {
  std::string_view device;
  std::string_view mount_field;
  std::string_view fs_type;
};

// The text of rest up to its first space, taken off rest together with that space; all of rest
// when it holds no space.
std::string_view take_field(std::string_view& rest) {
  const std::size_t space = rest.find(' ');
  const std::string_view field = rest.substr(0, space);
  rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
  return field;
}

// The fields of line, or nullopt when the line is not valid UTF-8. Whoever may mount a file
// system chooses its mount point's bytes, so one such line must not hide the others; LF never
// occurs inside a UTF-8 sequence, so each line can be judged alone.
// The kernel separates the fields by one space and writes a space, tab, LF or backslash inside a
// field as an escape; every other byte stands raw and belongs to its field (a no-break space, CR
// or VT in a mount point), and a mount whose source was "" has an empty first field.
std::optional<LineFields> split_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  LineFields split;
  split.device = take_field(line);
  split.mount_field = take_field(line);
  split.fs_type = take_field(line);
  return split;
}

// The decoded mount point of a line that the type, mount-point and device rules keep, or
// nullopt for a line they leave out.
std::optional<std::string> kept_mount_point(const LineFields& fields) {
  std::string mount_point = unescape_mount_point(fields.mount_field);
  if (is_hidden_type(fields.fs_type)) return std::nullopt;
  if (is_system_mount_point(mount_point)) return std::nullopt;
  if (fields.device.starts_with("sunrpc")) return std::nullopt;
  return mount_point;
}

struct Size {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

// The size of the file system mounted at mount_point, or nullopt when statvfs cannot measure it
// or reports a total of 0.
std::optional<Size> measure(const StatvfsFunction& statvfs, const std::string& mount_point) {
  // A NUL inside the path cannot be passed to the kernel; it fails like any other statvfs.
  if (mount_point.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs stats {};
  if (statvfs(mount_point.c_str(), &stats) != 0) return std::nullopt;
  // Both products wrap modulo 2^64, and both use f_bsize as the block size.
  const std::uint64_t block_size = stats.f_bsize;
  Size size;
  size.total = block_size * static_cast<std::uint64_t>(stats.f_blocks);
  if (size.total == 0) return std::nullopt;
  size.available = block_size * static_cast<std::uint64_t>(stats.f_bavail);
  return size;
}

bool is_usb_target(std::string_view device, std::span<const std::string> usb_targets) {
  return std::any_of(usb_targets.begin(), usb_targets.end(),
                     [device](const std::string& target) { return target == device; });
}

}  // namespace

std::optional<DiskEntry> next_mounted_disk(MountLineCursor& cursor) {
  while (const std::optional<std::string_view> line = take_line(cursor)) {
    const std::optional<LineFields> fields = split_line(*line);
    if (!fields) continue;
    std::optional<std::string> mount_point = kept_mount_point(*fields);
    if (!mount_point) continue;
    const DiskKind kind = detect_disk_kind(fields->device, cursor.sources->sys_block);
    const std::optional<Size> size = measure(cursor.sources->statvfs, *mount_point);
    if (!size) continue;

    DiskEntry entry;
    entry.kind = kind;
    entry.device_name = std::string(fields->device);
    entry.fs_type = std::string(fields->fs_type);
    entry.mount_point = std::move(*mount_point);
    entry.total_bytes = size->total;
    entry.available_bytes = size->available;
    entry.removable = is_usb_target(fields->device, cursor.usb_targets);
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

std::optional<std::uint64_t> look_up_available_bytes(const DiskSources& sources,
                                                     std::string_view device) {
  const std::string table = read_mount_table(sources.mount_table);
  MountLineCursor cursor(table, {}, sources);
  while (const std::optional<std::string_view> line = take_line(cursor)) {
    // Nearly every line is another device's, and a line whose device field is device begins
    // with its bytes, the field being all before the first space: the others need not be split.
    if (!line->starts_with(device)) continue;
    const std::optional<LineFields> fields = split_line(*line);
    if (!fields || fields->device != device) continue;
    const std::optional<std::string> mount_point = kept_mount_point(*fields);
    if (!mount_point) continue;
    if (const std::optional<Size> size = measure(sources.statvfs, *mount_point)) {
      return size->available;
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::diskinfo
