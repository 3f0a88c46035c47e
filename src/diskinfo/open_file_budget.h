#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <mutex>
#include <optional>

namespace quorvel::diskinfo {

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

}  // namespace quorvel::diskinfo
