/*
 * Sizes a process-wide descriptor budget once, from the open-file limit after trying to raise the
 * soft limit to the hard one. Each released descriptor then gives one slot back under the budget's
 * mutex.
 */
#include "diskinfo/open_file_budget.h"

#include <sys/resource.h>

#include <mutex>

namespace quorvel::diskinfo {

std::uint64_t initial_free_slots(std::optional<rlimit> limit, bool raised) {
  if (!limit) return 512;
  // Example: soft 1024 and hard 4096 give 4096 / 2 = 2048 when the raise succeeded, and 1024 / 2 =
  // 512 when it failed.
  const std::uint64_t in_force = raised ? limit->rlim_max : limit->rlim_cur;
  return in_force / 2;
}

OpenFileBudget init_open_file_budget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return OpenFileBudget(512);
  const rlimit raised_limit{limit.rlim_max, limit.rlim_max};
  const bool raised = ::setrlimit(RLIMIT_NOFILE, &raised_limit) == 0;
  return OpenFileBudget(initial_free_slots(limit, raised));
}

OpenFileBudget& open_file_budget() {
  static std::once_flag once;
  // Kept until the process ends, like the limit it reflects.
  static OpenFileBudget* budget = nullptr;
  // call_once lets concurrent first callers build exactly one budget, and every caller sees it
  // once built.
  std::call_once(once, [] { budget = new OpenFileBudget(init_open_file_budget()); });
  return *budget;
}

void release_open_file_slot(int fd) {
  if (fd == -1) return;
  OpenFileBudget& budget = open_file_budget();
  const std::lock_guard<std::mutex> lock(budget.mutex);
  budget.free_slots += 1;
}

}  // namespace quorvel::diskinfo
