/*
 * Tests the boot-time reader, the constructors of SystemSnapshot and ProcessEntry, and the
 * process-wide open-file budget. read_boot_time_from reads files written to a temporary folder and
 * is checked for exact folded values; when it has to fall back, its result is checked against
 * CLOCK_BOOTTIME readings taken around the call. read_boot_time is compared with the kernel's own
 * /proc/stat. The budget tests change RLIMIT_NOFILE, and the budget is made once per process, so
 * each of them runs in a child process.
 */
#include "diskinfo/snapshot.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diskinfo/boot_time.h"
#include "diskinfo/diskinfo.h"
#include "diskinfo/open_file_budget.h"
#include "test_support.h"

namespace quorvel::diskinfo {
namespace {

using testing::TempDir;
using testing::write_file;

// Seconds on the boot clock; a fallback result must lie between two such readings.
std::uint64_t boot_clock() {
  timespec now{};
  EXPECT_EQ(::clock_gettime(CLOCK_BOOTTIME, &now), 0);
  return static_cast<std::uint64_t>(now.tv_sec);
}

// The value is the second space-separated piece of the first line that begins with "btime", and a
// run of spaces counts as one separator. Each byte folds in as value × 10 + (byte − '0'), with the
// difference taken modulo 256 and the sum modulo 2^64. So "12ab" gives 1, 12, 169 and then 1740.
// "-1" gives 253 and then 2531, and "123\r" gives 1230 + 221 = 1451. A btime line with no second
// piece gives 0.
TEST(ReadBootTime, FoldsTheSecondPieceOfTheFirstBtimeLine) {
  TempDir dir;
  std::string long_prefix;
  while (long_prefix.size() < 3 * 8192) long_prefix += "intr 1 2 3 4 5 6 7 8 9 10 11 12 13 14\n";
  struct Case {
    const char* name;
    std::string stat;
    std::uint64_t expected;
  };
  // The long prefix is over 3 × 8192 bytes, so the btime line lies well past the first read.
  const std::vector<Case> cases = {
      {"usual", "cpu  1 2 3\nintr 5\nbtime 123\nprocesses 7\n", 123},
      {"two spaces", "btime  123\n", 123},
      {"tab only", "btime\t123\n", 0},
      {"no value", "btime\n", 0},
      {"no value, trailing spaces", "btime   \n", 0},
      {"longer keyword", "btimex 77\n", 77},
      {"first btime line wins", "xbtime 5\nbtime 9\nbtime 10\n", 9},
      {"letters fold too", "btime 12ab\n", 1740},
      {"minus sign adds 253", "btime -1\n", 2531},
      {"carriage return stays", "btime 123\r\n", 1451},
      {"third piece ignored", "btime 5 6\n", 5},
      {"no final newline", "cpu 1\nbtime 42", 42},
      {"largest value", "btime 18446744073709551615\n", 18446744073709551615u},
      {"wraps modulo 2^64", "btime 18446744073709551616\n", 0},
      {"beyond the first buffer", long_prefix + "btime 1797262609\n", 1797262609},
      {"not valid UTF-8 around it", "\xff\xfe\nbtime 8\xff\n", 80 + (0xff - '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("stat"), c.stat);
    EXPECT_EQ(read_boot_time_from(dir.file("stat")), c.expected);
  }
}

// A line " btime 5" with a leading space does not count, and a missing file or a folder cannot be
// read. In each case the result must lie between the boot-clock readings taken just before and
// just after the call.
TEST(ReadBootTime, FallsBackToTheBootClock) {
  TempDir dir;
  write_file(dir.file("stat"), "cpu 1 2\nintr 3\n btime 5\n");
  std::filesystem::create_directories(dir.file("folder"));
  for (const std::string& path : {dir.file("stat"), dir.file("missing"), dir.file("folder")}) {
    SCOPED_TRACE(path);
    const std::uint64_t before = boot_clock();
    const std::uint64_t value = read_boot_time_from(path);
    const std::uint64_t after = boot_clock();
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
  }
}

TEST(ReadBootTime, ReadsTheKernelsBtime) {
  std::ifstream stat("/proc/stat");
  std::string line;
  std::uint64_t expected = 0;
  while (std::getline(stat, line)) {
    // The value after "btime " is taken as the kernel wrote it; 0 means no such line was found.
    if (line.rfind("btime ", 0) == 0) expected = std::stoull(line.substr(6));
  }
  ASSERT_NE(expected, 0u) << "/proc/stat has no btime line here";
  EXPECT_EQ(read_boot_time(), expected);
}

// Bytes are divided by 1024 and rounded down, so 1023 gives 0. A negative figure, which sysconf
// returns on failure, yields 0.
TEST(SystemSnapshot, PageSizeInKb) {
  const std::vector<std::pair<long, std::int64_t>> cases = {{4096, 4}, {65536, 64}, {16384, 16},
                                                            {1023, 0}, {1025, 1},   {-1, 0}};
  for (const auto& [bytes, kb] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(page_size_in_kb(bytes), kb);
  }
}

TEST(SystemSnapshot, CreateRecordsTheMachine) {
  const SystemSnapshot snapshot = SystemSnapshot::create();
  EXPECT_EQ(snapshot.page_size_kb, ::sysconf(_SC_PAGESIZE) / 1024);
  EXPECT_EQ(snapshot.clock_ticks, ::sysconf(_SC_CLK_TCK));
  EXPECT_EQ(snapshot.boot_time, read_boot_time());
  // The root process's start plus boot time equals the boot time itself.
  EXPECT_EQ(snapshot.root_process.start_plus_boot, snapshot.boot_time);
}

TEST(SystemSnapshot, CreateFromGivenFigures) {
  // The arguments are the page size in bytes, the clock ticks and the boot time. -1 bytes becomes
  // 0 kB, while clock_ticks keeps -1 as given.
  const SystemSnapshot snapshot = SystemSnapshot::create_from(-1, -1, 123);
  EXPECT_EQ(snapshot.page_size_kb, 0);
  EXPECT_EQ(snapshot.clock_ticks, -1);
  EXPECT_EQ(snapshot.boot_time, 123u);
  EXPECT_EQ(snapshot.root_process.start_plus_boot, 123u);
}

// The last two arguments are added modulo 2^64: the maximum plus 2 wraps to 1, and 5 + 10 gives
// 15.
TEST(ProcessEntry, StartPlusBootWraps) {
  const ProcessEntry wrapped =
      ProcessEntry::create(0, std::nullopt, std::numeric_limits<std::uint64_t>::max(), 2);
  EXPECT_EQ(wrapped.start_plus_boot, 1u);
  EXPECT_EQ(ProcessEntry::create(7, 9, 5, 10).start_plus_boot, 15u);
}

// With no limit, or with the flag false as in the 1025 case, the start is 512. With the flag true
// it is half the hard limit: 524288 / 2 = 262144, and an unlimited hard limit gives RLIM_INFINITY
// / 2 = 2^63 − 1.
TEST(OpenFileBudget, InitialSlots) {
  constexpr std::uint64_t kUnlimited = RLIM_INFINITY;
  EXPECT_EQ(initial_free_slots(std::nullopt, true), 512u);
  EXPECT_EQ(initial_free_slots(rlimit{1024, 524288}, true), 262144u);
  EXPECT_EQ(initial_free_slots(rlimit{1025, 524288}, false), 512u);
  EXPECT_EQ(initial_free_slots(rlimit{1024, kUnlimited}, true), 9223372036854775807u);
}

// The budget is process-wide and made once, so each case runs in a fresh child process.
TEST(OpenFileBudget, ReleasingTheSnapshotLeavesTheLimitAlone) {
  (void)test_support::run_in_child([] {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Halving a hard limit below 2 would give a soft limit of 0, so the test stops there.
    if (limit.rlim_max < 2) return;
    const rlimit lowered{limit.rlim_max / 2, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    {
      SystemSnapshot snapshot = SystemSnapshot::create();
      // Default sources, so this reads the machine's real mount table.
      refresh_disk_list(snapshot.disks);
      (void)find_available_bytes(snapshot.disks, "/dev/sda");
      // -1 is no descriptor; neither this release nor the work above may raise the soft limit.
      release_open_file_slot(-1);
    }
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    // The soft limit must still be the lowered half.
    EXPECT_EQ(after.rlim_cur, lowered.rlim_cur);
  });
}

TEST(OpenFileBudget, FirstReleaseRaisesTheLimitAndGivesASlotBack) {
  (void)test_support::run_in_child([] {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit lowered{limit.rlim_max / 2, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // On this first release of a real descriptor the soft limit is raised to the hard limit, and
    // the descriptor itself is not closed.
    release_open_file_slot(fd);
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, limit.rlim_max);
    EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "the descriptor stays open";
    release_open_file_slot(fd);
    OpenFileBudget& budget = open_file_budget();
    const std::lock_guard<std::mutex> lock(budget.mutex);
    // The test expects half the hard limit plus one slot for each of the two releases of fd.
    EXPECT_EQ(budget.free_slots, std::uint64_t{limit.rlim_max} / 2 + 2);
  });
}

}  // namespace
}  // namespace quorvel::diskinfo
