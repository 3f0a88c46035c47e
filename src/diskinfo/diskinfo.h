#pragma once

// Disk information: the mounted file systems of the kernel's mount table, measured with
// statvfs, and the available bytes of one device among them.
//
// One lookup, as the watch cycle makes it:
//
//   std::optional<std::uint64_t> available;
//   {
//     auto snapshot = quorvel::diskinfo::SystemSnapshot::create();
//     quorvel::diskinfo::refresh_disk_list(snapshot.disks);
//     available = quorvel::diskinfo::find_available_bytes(snapshot.disks, settings.device);
//   }  // the snapshot, and the disk list with it, is released here
//
// Nothing here reports a failure: an unreadable mount table gives an empty list, and a file
// system that cannot be measured is left out of it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "diskinfo/disk_entry.h"
#include "diskinfo/snapshot.h"

namespace quorvel::diskinfo {

// Fills disks anew from "/proc/mounts", one entry per line in table order. Left out: the types
// proc, sysfs, tmpfs, rootfs, cgroup, pstore, cgroup2, iso9660, devtmpfs, squashfs and
// rpc_pipefs; mount points beginning with "/sys", "/proc" or "/run" (but not "/run/media");
// devices beginning with "sunrpc"; file systems statvfs cannot measure or that report a total
// of 0. Cannot fail: an unreadable table, or one that is not UTF-8, gives an empty list.
void refresh_disk_list(DiskList& disks);

// The available_bytes of the first entry whose device_name has exactly the bytes of device (no
// link resolved, no escape decoded, no case folded), or nullopt when none has.
[[nodiscard]] std::optional<std::uint64_t> find_available_bytes(const DiskList& disks,
                                                                std::string_view device);

}  // namespace quorvel::diskinfo
