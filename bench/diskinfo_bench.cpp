// One disk lookup as a run makes it (snapshot, refresh, lookup, release), repeated, with the CPU
// time of the process spent on it. Usage: diskinfo_bench DEVICE [REPEATS]
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "diskinfo/diskinfo.h"

namespace {

double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: diskinfo_bench DEVICE [REPEATS]\n");
    return 2;
  }
  const std::string device = argv[1];
  const long repeats = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1;
  if (repeats < 1) {
    std::fprintf(stderr, "diskinfo_bench: REPEATS must be a positive number\n");
    return 2;
  }

  std::optional<std::uint64_t> available;
  std::size_t listed = 0;
  const double start = cpu_seconds();
  for (long i = 0; i < repeats; ++i) {
    auto snapshot = quorvel::diskinfo::SystemSnapshot::create();
    quorvel::diskinfo::refresh_disk_list(snapshot.disks);
    available = quorvel::diskinfo::find_available_bytes(snapshot.disks, device);
    listed = snapshot.disks.size();
  }
  const double per_lookup = (cpu_seconds() - start) / static_cast<double>(repeats);

  std::printf("listed %zu file systems; %s: %s; cpu per lookup %.6f s\n", listed, device.c_str(),
              available ? std::to_string(*available).c_str() : "not found", per_lookup);
  return available ? 0 : 1;
}
