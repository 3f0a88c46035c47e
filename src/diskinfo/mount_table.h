#pragma once

#include <sys/statvfs.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "diskinfo/disk_entry.h"

// The mount-table listing behind refresh_disk_list and the lookup behind
// look_up_available_bytes, with their system inputs passed in so that a fixture can stand in for
// the kernel's files.
namespace quorvel::diskinfo {

// statvfs(3) or a stand-in with its contract: 0 and *out filled, or -1.
using StatvfsFunction = std::function<int(const char* path, struct statvfs* out)>;

// Where the listing reads the system from. The defaults are the kernel's own files.
struct DiskSources {
  std::string mount_table = "/proc/mounts";
  std::string sys_block = "/sys/block/";       // holds <name>/queue/rotational per device
  std::string usb_links = "/dev/disk/by-id/";  // ends with "/"; "usb-*" links name USB devices
  StatvfsFunction statvfs = &::statvfs;
};

// The position of next_mounted_disk in a mount table's bytes.
struct MountLineCursor {
  // mount_table_text, targets and disk_sources must outlive the cursor.
  MountLineCursor(std::string_view mount_table_text, std::span<const std::string> targets,
                  const DiskSources& disk_sources)
      : text(mount_table_text), usb_targets(targets), sources(&disk_sources) {}

  std::string_view text;
  std::size_t next_line = 0;  // where the next line begins
  bool last_line_taken = false;
  std::span<const std::string> usb_targets;  // resolved "usb-" link targets, see usb_devices.h
  const DiskSources* sources;
};

// The entry of the next mount-table line that passes every rule, or nullopt once the lines are
// exhausted (and on every later call). Lines that fail a rule leave no trace; so does a line
// that is not valid UTF-8, on its own: the lines around it count as usual.
[[nodiscard]] std::optional<DiskEntry> next_mounted_disk(MountLineCursor& cursor);

// The bytes of the mount table "mount_table": empty when the file cannot be opened or read.
[[nodiscard]] std::string read_mount_table(const std::string& mount_table);

// Fills disks anew from the sources. Cannot fail: an unreadable table gives an empty list.
void refresh_disk_list(DiskList& disks, const DiskSources& sources);

// The answer find_available_bytes would give for device over a fresh refresh_disk_list of the
// sources, found by touching only the lines whose device field has exactly the bytes of device:
// only their mount points go to statvfs, and no line's block device or USB links are looked at.
// nullopt when no such line passes the rules and measures a total above 0.
[[nodiscard]] std::optional<std::uint64_t> look_up_available_bytes(const DiskSources& sources,
                                                                   std::string_view device);

}  // namespace quorvel::diskinfo
