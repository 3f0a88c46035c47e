#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::diskinfo {

// The kind of block device under a mounted file system, read from the block layer's
// "queue/rotational" flag. `Unknown` carries the number the flag held, or -1 when the flag could
// not be read or was no number.
struct DiskKind {
  enum class Tag : std::uint8_t { Rotational = 0, SolidState = 1, Unknown = 2 };

  Tag tag = Tag::Unknown;
  std::int64_t unknown_value = -1;  // meaningful only when tag is Unknown; 0 otherwise

  static constexpr DiskKind rotational() { return {Tag::Rotational, 0}; }
  static constexpr DiskKind solid_state() { return {Tag::SolidState, 0}; }
  static constexpr DiskKind unknown(std::int64_t value) { return {Tag::Unknown, value}; }

  friend constexpr bool operator==(const DiskKind&, const DiskKind&) = default;
};

// One listed file system of the mount table, measured with statvfs. Owns its texts.
struct DiskEntry {
  DiskKind kind;
  std::string device_name;        // first field of the mount-table line, escapes kept as written
  std::string fs_type;            // third field as written; empty when the line had two fields
  std::string mount_point;        // second field with \134, \040, \011 and \012 decoded
  std::uint64_t total_bytes = 0;  // f_bsize * f_blocks (mod 2^64); never 0 when listed
  std::uint64_t available_bytes = 0;  // f_bsize * f_bavail (mod 2^64)
  bool removable = false;             // the device field names the target of a "usb-" link in by-id

  friend bool operator==(const DiskEntry&, const DiskEntry&) = default;
};

// The listed file systems, in the order of the mount-table lines that produced them.
using DiskList = std::vector<DiskEntry>;

}  // namespace quorvel::diskinfo
