#pragma once

// Disk information: the mounted file systems of the kernel's mount table, measured with
// statvfs, and the available bytes of one device among them.
//
// A run asks only for the watched device, and measures nothing else:
//
//   const std::optional<std::uint64_t> available =
//       quorvel::diskinfo::look_up_available_bytes(settings.device);
//
// The complete listing, for whoever wants every disk:
//
//   auto snapshot = quorvel::diskinfo::SystemSnapshot::create();
//   quorvel::diskinfo::refresh_disk_list(snapshot.disks);
//
// Nothing here reports a failure: an unreadable mount table gives an empty list, and a file
// system that cannot be measured is left out of it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "diskinfo/disk_entry.h"
#include "diskinfo/snapshot.h"

namespace quorvel::diskinfo {

// Fills disks anew from "/proc/mounts", one entry per line in table order. Left out: lines that
// are not valid UTF-8; the types proc, sysfs, tmpfs, rootfs, cgroup, pstore, cgroup2, iso9660,
// devtmpfs, squashfs and rpc_pipefs; mount points beginning with "/sys", "/proc" or "/run" (but
// not "/run/media"); devices beginning with "sunrpc"; file systems statvfs cannot measure or
// that report a total of 0. Cannot fail: an unreadable table gives an empty list.
// Every listed mount is measured, so a mount that never answers statvfs (an NFS server gone, a
// stuck FUSE daemon) blocks this call; look_up_available_bytes does not have that weakness.
void refresh_disk_list(DiskList& disks);

// The available_bytes of the first entry whose device_name has exactly the bytes of device (no
// link resolved, no escape decoded, no case folded), or nullopt when none has.
[[nodiscard]] std::optional<std::uint64_t> find_available_bytes(const DiskList& disks,
                                                                std::string_view device);

// The available bytes of the first line of "/proc/mounts" whose device field has exactly the
// bytes of device and that the listing would keep: the answer find_available_bytes gives over a
// fresh refresh_disk_list. Only those lines are measured; every other mount, hung or not, is
// left alone, and no block device or USB link is looked at. nullopt when no line answers.
[[nodiscard]] std::optional<std::uint64_t> look_up_available_bytes(std::string_view device);

}  // namespace quorvel::diskinfo
