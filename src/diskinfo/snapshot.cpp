/*
 * Builds and tears down snapshot records. ProcessEntry::create seeds one process record.
 * SystemSnapshot::create queries the page size, the clock ticks and the boot time, and create_from
 * builds a snapshot around a root entry with key 0. Teardown goes through drop_process_entry,
 * which hands the entry's descriptor slot back to the open-file budget and swaps the name, command
 * line, environment and child table with empty ones so that their storage is released, not only
 * emptied.
 */
#include "diskinfo/snapshot.h"

#include <unistd.h>

#include <utility>

#include "diskinfo/boot_time.h"
#include "diskinfo/open_file_budget.h"

namespace quorvel::diskinfo {

ProcessEntry ProcessEntry::create(std::int32_t key, std::optional<std::int32_t> second_key,
                                  std::uint64_t start_value, std::uint64_t boot_time) {
  ProcessEntry entry;
  entry.name.reserve(20);
  entry.command_line.reserve(2);
  entry.environment.reserve(10);
  entry.start_value = start_value;
  entry.start_plus_boot = start_value + boot_time;  // wraps modulo 2^64
  // The root entry's table is sized for a whole process list at once.
  if (key == 0) entry.child_entries.reserve(1000);
  entry.key = key;
  entry.second_key = second_key;
  return entry;
}

ProcessEntry::~ProcessEntry() { drop_process_entry(*this); }

void drop_process_entry(ProcessEntry& entry) {
  // This runs before open_fd.reset(), while get() still names the descriptor; a value of -1 leaves
  // the budget alone.
  release_open_file_slot(entry.open_fd.get());
  std::string().swap(entry.name);
  std::vector<std::string>().swap(entry.command_line);
  entry.executable.clear();
  std::vector<std::string>().swap(entry.environment);
  entry.working_directory.clear();
  entry.root_directory.clear();
  // Each sub-entry's own destructor drops it the same way before the table's storage goes.
  std::unordered_map<std::int32_t, std::unique_ptr<ProcessEntry>>().swap(entry.child_entries);
  entry.open_fd.reset();
}

SystemSnapshot SystemSnapshot::create() {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const long clock_ticks = ::sysconf(_SC_CLK_TCK);
  return create_from(page_size, clock_ticks, read_boot_time());
}

SystemSnapshot SystemSnapshot::create_from(long page_size, long clock_ticks,
                                           std::uint64_t boot_time) {
  SystemSnapshot snapshot(ProcessEntry::create(0, std::nullopt, 0, boot_time));
  snapshot.items.reserve(4);
  snapshot.disks.reserve(2);
  snapshot.page_size_kb = page_size_in_kb(page_size);
  snapshot.clock_ticks = clock_ticks;
  snapshot.boot_time = boot_time;
  snapshot.flag = true;
  return snapshot;
}

SystemSnapshot::~SystemSnapshot() {
  // The root entry's own destructor runs drop_process_entry again after this body, over the fields
  // already emptied here.
  drop_process_entry(root_process);
  std::string().swap(head_item.name);
  std::string().swap(head_item.first_label);
  std::string().swap(head_item.second_label);
  std::vector<SnapshotItem>().swap(items);
  std::vector<TextPairRecord>().swap(text_pairs);
  DiskList().swap(disks);
  std::unordered_map<std::string, NamedRecord>().swap(named_records);
  std::vector<TextListRecord>().swap(text_lists);
}

// Integer division: 4096 gives 4, and a size of 1000 gives 0.
std::int64_t page_size_in_kb(long page_size) {
  // A failed query gives -1, which truncates toward zero like any other value.
  return static_cast<std::int64_t>(page_size) / 1024;
}

}  // namespace quorvel::diskinfo
