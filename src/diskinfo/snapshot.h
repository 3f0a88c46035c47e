#pragma once

#include <sys/resource.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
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

// The process-wide count of descriptors that ProcessEntry records may still keep open.
// Non-copyable and immovable: it holds a mutex.
struct OpenFileBudget {
  explicit OpenFileBudget(std::uint64_t slots) : free_slots(slots) {}

  std::mutex mutex;
  std::uint64_t free_slots = 0;  // GUARDED_BY(mutex)
};

// Raises the soft open-file limit to the hard one and gives half of the limit then in force,
// or 512 slots when the limit cannot be read.
[[nodiscard]] OpenFileBudget init_open_file_budget();

// The slots for the limit that getrlimit gave (nullopt when it failed): 512 without a limit,
// else half of the hard limit when the soft limit was raised to it, or half of the soft limit.
[[nodiscard]] std::uint64_t initial_free_slots(std::optional<rlimit> limit, bool raised);

// The budget of this process, made by init_open_file_budget on the first call from any thread
// and kept until the process ends.
[[nodiscard]] OpenFileBudget& open_file_budget();

// Gives the slot of descriptor fd back to the budget; does nothing (and creates no budget) for
// -1. Does not close fd.
void release_open_file_slot(int fd);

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
// changes after create(), when refresh_disk_list fills it. Move-only: it owns root_process.
class SystemSnapshot {
 public:
  // Queries the page size, the clock tick rate and the boot time; never fails (a failed query
  // gives page_size_kb 0, clock_ticks -1, and read_boot_time has its own fallbacks).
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

// The "btime" value of "/proc/stat" (the boot time in seconds since the epoch); when the file
// cannot be read or has no btime line, the seconds since boot by CLOCK_BOOTTIME, or 0.
[[nodiscard]] std::uint64_t read_boot_time();

// read_boot_time over the file "stat_path".
[[nodiscard]] std::uint64_t read_boot_time_from(const std::string& stat_path);

}  // namespace quorvel::diskinfo
