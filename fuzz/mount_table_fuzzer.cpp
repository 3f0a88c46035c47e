// The mount-table reader over any table text: read back from a memory file as the kernel's
// table is, checked for UTF-8, then listed line by line with a stand-in statvfs and an empty
// block-device folder.

#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/utf8.h"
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
  const auto text = diskinfo::read_all_from_start(fd, 16);
  if (!text) {
    QUORVEL_FUZZ_CHECK(!is_valid_utf8(fuzz::as_text(data, size)));
    return 0;
  }
  QUORVEL_FUZZ_CHECK(*text == fuzz::as_text(data, size));

  const std::string targets[] = {"/dev/sdz", "/dev/sdz1"};
  diskinfo::MountLineCursor cursor(*text, targets, sources);
  std::size_t listed = 0;
  while (auto entry = diskinfo::next_mounted_disk(cursor)) {
    ++listed;
    QUORVEL_FUZZ_CHECK(entry->total_bytes != 0);
    QUORVEL_FUZZ_CHECK(!entry->device_name.empty());
    QUORVEL_FUZZ_CHECK(is_valid_utf8(entry->mount_point));
    QUORVEL_FUZZ_CHECK(listed <= size);  // at most one entry per line
  }
  QUORVEL_FUZZ_CHECK(!diskinfo::next_mounted_disk(cursor).has_value());
  return 0;
}
