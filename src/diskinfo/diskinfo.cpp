/*
 * Forwards the default-source calls to the mount-table versions over a default DiskSources, and
 * searches a list already filled.
 */
#include "diskinfo/diskinfo.h"

#include "diskinfo/mount_table.h"

namespace quorvel::diskinfo {

void refresh_disk_list(DiskList& disks) { refresh_disk_list(disks, DiskSources{}); }

// A linear scan in list order, so among entries with duplicate device names the earliest wins.
std::optional<std::uint64_t> find_available_bytes(const DiskList& disks, std::string_view device) {
  for (const DiskEntry& entry : disks) {
    if (entry.device_name == device) return entry.available_bytes;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> look_up_available_bytes(std::string_view device) {
  return look_up_available_bytes(DiskSources{}, device);
}

}  // namespace quorvel::diskinfo
