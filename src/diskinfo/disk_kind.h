#pragma once

#include <string>
#include <string_view>

#include "diskinfo/disk_entry.h"

namespace quorvel::diskinfo {

// The kind of the block device that a mount table's device field names, read from
// "<sys_block><name>/queue/rotational". The name is cut from the device's resolved path by a
// rule chosen from the unresolved text: "/dev/sdX1" and "/dev/vdX1" lose their trailing digits,
// "/dev/nvme0n1p2" and "/dev/mmcblk0p1" their digits and then their "p"s, "/dev/mapper/" and
// "/dev/root" links are followed once, anything else only loses its leading "/dev/".
// The flag path never leaves sys_block: a name holding "/" (such as a whole path, which a link
// outside /dev resolves to) or equal to "." or ".." gives Unknown with -1. Only a regular file
// is opened for reading; the path is examined first without opening what it names.
// Never fails: an unresolvable device, a missing or unreadable flag file or a flag that is no
// number gives Unknown with -1. "sys_block" should end with "/".
[[nodiscard]] DiskKind detect_disk_kind(std::string_view device,
                                        std::string_view sys_block = "/sys/block/");

// left and right joined by one "/", none when left already ends with one; a right part that
// begins with "/" replaces left altogether.
[[nodiscard]] std::string join_path(std::string_view left, std::string_view right);

// The kind a flag text stands for: 1 Rotational, 0 SolidState, another number n Unknown(n),
// and Unknown(-1) for anything that is not a signed 64-bit decimal number after trimming.
// REQUIRES: flag is valid UTF-8.
[[nodiscard]] DiskKind disk_kind_from_flag(std::string_view flag);

}  // namespace quorvel::diskinfo
