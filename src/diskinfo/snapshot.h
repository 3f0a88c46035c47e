#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/unique_fd.h"
#include "diskinfo/disk_entry.h"

namespace quorvel::diskinfo {

// One process of the system, as the snapshot records it. Only the root entry is ever built, so
// most members stay empty. Move-only: it owns the descriptor in open_fd and its sub-entries.
struct ProcessEntry {
  // key 0 reserves room for 1000 sub-entries up front; other keys reserve nothing.
  [[nodiscard]] static ProcessEntry create(std::int32_t key, std::optional<std::int32_t> second_key,
                                           std::uint64_t start_value, std::uint64_t boot_time);

  ProcessEntry(ProcessEntry&&) = default;
  ProcessEntry& operator=(ProcessEntry&&) = delete;
  ProcessEntry(const ProcessEntry&) = delete;
  ProcessEntry& operator=(const ProcessEntry&) = delete;
  ~ProcessEntry();

  std::string name;                       // 20 bytes reserved
  std::vector<std::string> command_line;  // 2 texts reserved
  std::filesystem::path executable;
  std::vector<std::string> environment;  // 10 texts reserved
  std::filesystem::path working_directory;
  std::filesystem::path root_directory;
  std::array<std::uint64_t, 6> usage{};
  std::uint64_t start_value = 0;
  std::uint64_t start_plus_boot = 0;  // start_value + boot time, modulo 2^64
  std::uint64_t run_time = 0;
  std::unordered_map<std::int32_t, std::unique_ptr<ProcessEntry>> child_entries;
  std::array<std::uint64_t, 4> io_counters{};
  std::int32_t key = 0;
  std::optional<std::int32_t> second_key;
  std::uint32_t status = 0;
  std::uint64_t first_rate = 0;
  std::uint64_t second_rate = 11;
  UniqueFd open_fd;  // a descriptor the entry keeps open; none (-1) in every entry built here
  bool updated = true;

 private:
  ProcessEntry() = default;
};

// Releases entry's resources in order: its open-file slot, its texts, lists and paths, its
// sub-entries, then the descriptor it keeps open. Leaves entry empty; a second call does nothing.
void drop_process_entry(ProcessEntry& entry);

struct SnapshotItem {
  std::array<std::uint64_t, 20> counters{};
  std::string name;
  std::array<std::uint64_t, 3> sizes{};
  std::string first_label;
  std::string second_label;
  std::uint32_t flags = 0;
};

struct TextPairRecord {
  std::string first;
  std::string second;
};

struct NamedRecord {
  std::uint64_t value = 0;
};

struct TextListRecord {
  std::string name;
  std::vector<std::string> texts;
};

// The system as seen once per run: the disk list and a few figures of the machine. Only disks
// changes after create(), when refresh_disk_list fills it. Nothing reads the other members; they
// stay because making and releasing the whole record (the boot time read from /proc/stat, a
// process table reserved for 1000 entries) is part of every run's work, and timed as such.
// Move-only: it owns root_process.
class SystemSnapshot {
 public:
  // Queries the page size, the clock tick rate and the boot time; never fails (a failed query
  // gives page_size_kb 0, clock_ticks -1, and read_boot_time (boot_time.h) has its own
  // fallbacks).
  [[nodiscard]] static SystemSnapshot create();

  // As create(), with the figures given: page_size and clock_ticks as sysconf returns them.
  [[nodiscard]] static SystemSnapshot create_from(long page_size, long clock_ticks,
                                                  std::uint64_t boot_time);

  SystemSnapshot(SystemSnapshot&&) = default;
  SystemSnapshot& operator=(SystemSnapshot&&) = delete;
  SystemSnapshot(const SystemSnapshot&) = delete;
  SystemSnapshot& operator=(const SystemSnapshot&) = delete;
  // Releases the members in member order, root_process first.
  ~SystemSnapshot();

  ProcessEntry root_process;
  std::array<std::uint64_t, 8> counters{};
  SnapshotItem head_item;
  std::vector<SnapshotItem> items;  // 4 reserved
  std::vector<TextPairRecord> text_pairs;
  DiskList disks;  // 2 reserved; filled by refresh_disk_list
  std::unordered_map<std::string, NamedRecord> named_records;
  std::vector<TextListRecord> text_lists;
  std::int64_t page_size_kb = 0;  // page size in bytes / 1024, truncated
  std::int64_t clock_ticks = 0;   // sysconf(_SC_CLK_TCK) as returned, -1 on failure
  std::uint64_t boot_time = 0;    // seconds, from read_boot_time
  bool flag = true;

 private:
  explicit SystemSnapshot(ProcessEntry root) : root_process(std::move(root)) {}
};

// page_size bytes in KiB, truncated toward zero; 0 for a failed query (-1).
[[nodiscard]] std::int64_t page_size_in_kb(long page_size);

}  // namespace quorvel::diskinfo
