// The mount-table reader over any table bytes: read back from a memory file as the kernel's
// table is, then listed line by line with a stand-in statvfs and an empty block-device folder.
// A line that is not UTF-8 must leave no trace: the table without such lines lists the same.
// The entries written back as the kernel would write them must list the same again, and any
// path written as the kernel writes a mount point must list as that path.
// The lookup of one device, which measures only that device's lines, must answer as the
// complete listing does.

#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/read_file.h"
#include "core/utf8.h"
#include "diskinfo/diskinfo.h"
#include "diskinfo/mount_table.h"
#include "fuzz_input.h"

using namespace quorvel;

namespace {

int table_fd() {
  static const int fd = [] {
    const int created = memfd_create("mounts", MFD_CLOEXEC);
    if (created < 0) fuzz::property_failed("memfd_create");
    return created;
  }();
  return fd;
}

// Every path measures the same, except paths holding "zero" which have no blocks; the empty
// path fails as it does for the kernel.
int stand_in_statvfs(const char* path, struct statvfs* out) {
  std::memset(out, 0, sizeof *out);
  if (*path == '\0') return -1;
  out->f_bsize = 4096;
  out->f_blocks = std::strstr(path, "zero") != nullptr ? 0 : 1000;
  out->f_bavail = 10;
  return 0;
}

// The listing of a table's bytes, checking what every entry promises.
std::vector<diskinfo::DiskEntry> list(std::string_view table,
                                      const diskinfo::DiskSources& sources) {
  const std::string targets[] = {"/dev/sdz", "/dev/sdz1"};
  diskinfo::MountLineCursor cursor(table, targets, sources);
  std::vector<diskinfo::DiskEntry> entries;
  while (auto entry = diskinfo::next_mounted_disk(cursor)) {
    QUORVEL_FUZZ_CHECK(entry->total_bytes != 0);
    // The space alone separates the fields; the device may be empty (a line that begins with
    // one), the mount point was measured and so is not.
    QUORVEL_FUZZ_CHECK(entry->device_name.find(' ') == std::string::npos);
    QUORVEL_FUZZ_CHECK(entry->fs_type.find(' ') == std::string::npos);
    QUORVEL_FUZZ_CHECK(!entry->mount_point.empty());
    QUORVEL_FUZZ_CHECK(is_valid_utf8(entry->device_name));
    QUORVEL_FUZZ_CHECK(is_valid_utf8(entry->mount_point));
    entries.push_back(std::move(*entry));
    QUORVEL_FUZZ_CHECK(entries.size() <= table.size());  // at most one entry per line
  }
  QUORVEL_FUZZ_CHECK(!diskinfo::next_mounted_disk(cursor).has_value());
  return entries;
}

// The table's lines that are valid UTF-8, each ended by LF. A line ends at LF; the bytes after
// the last LF are a line when there are any.
std::string utf8_lines_of(std::string_view table) {
  std::string kept;
  while (!table.empty()) {
    const std::size_t lf = table.find('\n');
    const std::string_view line = table.substr(0, lf);
    if (is_valid_utf8(line)) kept.append(line).push_back('\n');
    table.remove_prefix(lf == std::string_view::npos ? table.size() : lf + 1);
  }
  return kept;
}

// path as the kernel writes a mount point: a space, tab, LF or backslash as a backslash and
// three octal digits, every other byte raw.
std::string kernel_escaped(std::string_view path) {
  std::string field;
  for (const char c : path) {
    switch (c) {
      case ' ':
        field.append("\\040");
        break;
      case '\t':
        field.append("\\011");
        break;
      case '\n':
        field.append("\\012");
        break;
      case '\\':
        field.append("\\134");
        break;
      default:
        field.push_back(c);
    }
  }
  return field;
}

// The entries written back as the kernel writes its lines: fields separated by one space.
std::string written_back(const std::vector<diskinfo::DiskEntry>& entries) {
  std::string table;
  for (const diskinfo::DiskEntry& entry : entries) {
    table.append(entry.device_name).append(" ").append(kernel_escaped(entry.mount_point));
    table.append(" ").append(entry.fs_type).append(" rw 0 0\n");
  }
  return table;
}

// Any path, written as the kernel writes a mount point, is listed as exactly that path: decoding
// gives back the bytes the kernel escaped, and no decoded backslash is read again. The path goes
// under /fz/ so that no system prefix leaves it out.
void check_written_path(std::string_view bytes, const diskinfo::DiskSources& sources) {
  if (!is_valid_utf8(bytes) || bytes.find('\0') != std::string_view::npos) return;
  const std::string path = "/fz/" + std::string(bytes);
  const std::vector<diskinfo::DiskEntry> entries =
      list("/dev/fz " + kernel_escaped(path) + " ext4 rw 0 0\n", sources);
  const bool measurable = path.find("zero") == std::string::npos;  // see stand_in_statvfs
  QUORVEL_FUZZ_CHECK(entries.size() == (measurable ? 1u : 0u));
  if (!entries.empty()) QUORVEL_FUZZ_CHECK(entries[0].mount_point == path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const diskinfo::DiskSources sources = [] {
    diskinfo::DiskSources s;
    s.mount_table = "";
    s.sys_block = "/nonexistent/quorvel-fuzz/";
    s.usb_links = "/nonexistent/quorvel-fuzz/";
    s.statvfs = &stand_in_statvfs;
    return s;
  }();
  const int fd = table_fd();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    fuzz::property_failed("writing the memory file");
  }
  // A small first buffer, so that growing it is exercised too.
  const auto bytes = read_bytes_from_start(fd, 16);
  QUORVEL_FUZZ_CHECK(bytes.has_value());
  QUORVEL_FUZZ_CHECK(*bytes == fuzz::as_text(data, size));

  const std::vector<diskinfo::DiskEntry> entries = list(*bytes, sources);
  QUORVEL_FUZZ_CHECK(list(utf8_lines_of(*bytes), sources) == entries);
  QUORVEL_FUZZ_CHECK(list(written_back(entries), sources) == entries);
  check_written_path(*bytes, sources);

  static const diskinfo::DiskSources table_sources = [] {
    diskinfo::DiskSources s = sources;
    s.mount_table = "/proc/self/fd/" + std::to_string(table_fd());
    return s;
  }();
  std::vector<std::string> devices = {"", "/dev/sda1", "/dev/sdz1"};
  for (std::size_t i = 0; i < entries.size() && i < 8; ++i) {
    devices.push_back(entries[i].device_name);
  }
  for (const std::string& device : devices) {
    QUORVEL_FUZZ_CHECK(diskinfo::look_up_available_bytes(table_sources, device) ==
                       diskinfo::find_available_bytes(entries, device));
  }
  return 0;
}
