// One disk lookup as a run makes it (snapshot, lookup of the device's lines, release), repeated,
// with the CPU time of the process spent on it. Usage: diskinfo_bench DEVICE [REPEATS]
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
  const double start = cpu_seconds();
  for (long i = 0; i < repeats; ++i) {
    const auto snapshot = quorvel::diskinfo::SystemSnapshot::create();
    available = quorvel::diskinfo::look_up_available_bytes(device);
  }
  const double per_lookup = (cpu_seconds() - start) / static_cast<double>(repeats);

  std::printf("%s: %s; cpu per lookup %.6f s\n", device.c_str(),
              available ? std::to_string(*available).c_str() : "not found", per_lookup);
  return available ? 0 : 1;
}
