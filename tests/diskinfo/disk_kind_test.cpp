#include "diskinfo/disk_kind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "test_support.h"

namespace quorvel::diskinfo {

void PrintTo(const DiskKind& kind, std::ostream* os) {
  switch (kind.tag) {
    case DiskKind::Tag::Rotational:
      *os << "Rotational";
      return;
    case DiskKind::Tag::SolidState:
      *os << "SolidState";
      return;
    case DiskKind::Tag::Unknown:
      *os << "Unknown(" << kind.unknown_value << ")";
      return;
  }
}

namespace {

using testing::TempDir;
using testing::write_file;

TEST(DiskKindFromFlag, ParsesATrimmedSigned64BitNumber) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string flag;
    DiskKind expected;
  };
  const std::vector<Case> cases = {
      {"1\n", DiskKind::rotational()},
      {"0\n", DiskKind::solid_state()},
      {"2\n", DiskKind::unknown(2)},
      {"  1 \r\n\t", DiskKind::rotational()},
      {"\u3000\u00A01\u2029", DiskKind::rotational()},
      {"+1", DiskKind::rotational()},
      {"-0", DiskKind::solid_state()},
      {"-1", DiskKind::unknown(-1)},
      {"-7", DiskKind::unknown(-7)},
      {"007", DiskKind::unknown(7)},
      {"9223372036854775807", DiskKind::unknown(kMax)},
      {"-9223372036854775808", DiskKind::unknown(kMin)},
      {"9223372036854775808", DiskKind::unknown(-1)},
      {"-9223372036854775809", DiskKind::unknown(-1)},
      {"", DiskKind::unknown(-1)},
      {" \n", DiskKind::unknown(-1)},
      {"+", DiskKind::unknown(-1)},
      {"-", DiskKind::unknown(-1)},
      {"+-1", DiskKind::unknown(-1)},
      {"++1", DiskKind::unknown(-1)},
      {"1a", DiskKind::unknown(-1)},
      {"abc", DiskKind::unknown(-1)},
      {"1 1", DiskKind::unknown(-1)},
      {"0x1", DiskKind::unknown(-1)},
      {"\u0661", DiskKind::unknown(-1)},  // an Arabic-Indic digit one is no ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flag));
    EXPECT_EQ(disk_kind_from_flag(c.flag), c.expected);
  }
}

TEST(JoinPath, AddsOneSlashAndAbsoluteRightReplaces) {
  struct Case {
    std::string left, right, expected;
  };
  const std::vector<Case> cases = {
      {"/sys/block/", "sda", "/sys/block/sda"},
      {"/sys/block/sda", "queue/rotational", "/sys/block/sda/queue/rotational"},
      {"/sys/block/", "", "/sys/block/"},
      {"/sys/block/", "/dev/mapper/vg0", "/dev/mapper/vg0"},
      {"weird/", "queue/rotational", "weird/queue/rotational"},
      {"a", "", "a/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left + " + " + c.right);
    EXPECT_EQ(join_path(c.left, c.right), c.expected);
  }
}

// Each block-device name of the fixture holds its own number, so the kind says which name the
// device was cut to.
class DiskKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::pair<std::string, std::string>> flags = {
        {"sda", "1\n"},    {"sdb", "0\n"},   {"vdb", "12\n"},     {"nvme0n1", "13\n"},
        {"mmcblk0", "14"}, {"nvme0n", "15"}, {"mmcblk", "16\n"},  {"sdx", "17"},
        {"loop0", "18"},   {"q", "19"},      {"weirdfs", "20\n"}, {"", "21\n"},
        {"sdb1", "22\n"},  {"bad", "1\xff"}, {"spaced", " 0 \n"},
    };
    for (const auto& [name, flag] : flags) {
      write_file((std::filesystem::path(sys_block_) / name / "queue" / "rotational").string(),
                 flag);
    }
  }

  DiskKind detect(std::string_view device) { return detect_disk_kind(device, sys_block_); }

  TempDir dir_;
  std::string sys_block_ = dir_.file("sys/block/");
};

TEST_F(DiskKindTest, NameRulesOnUnresolvedDevices) {
  struct Case {
    std::string device;
    DiskKind expected;
  };
  const std::vector<Case> cases = {
      {"/dev/sda1", DiskKind::rotational()},
      {"/dev/sda", DiskKind::rotational()},
      {"/dev/sdb", DiskKind::solid_state()},
      {"/dev/vdb", DiskKind::unknown(12)},
      {"/dev/vdb3", DiskKind::unknown(12)},
      {"/dev/nvme0n1p2", DiskKind::unknown(13)},
      {"/dev/mmcblk0p1", DiskKind::unknown(14)},
      {"/dev/nvme0n1", DiskKind::unknown(15)},  // a whole disk loses its digits too
      {"/dev/mmcblk0", DiskKind::unknown(16)},
      {"/dev/nvme9n9", DiskKind::unknown(-1)},
      {"/dev/sdx9", DiskKind::unknown(17)},
      {"/dev/loop0", DiskKind::unknown(18)},
      {"/dev//dev/q", DiskKind::unknown(19)},
      {"/dev/bad", DiskKind::unknown(-1)},
      {"/dev/spaced", DiskKind::solid_state()},
      {"weirdfs", DiskKind::unknown(20)},  // no path: the text itself is the name
      {"", DiskKind::unknown(21)},         // "/sys/block/" + "queue/rotational"
      {"\xff", DiskKind::unknown(21)},     // not UTF-8: read as the empty text
      {"/dev/rootfs", DiskKind::unknown(-1)},
      {"/dev/mapper/none", DiskKind::unknown(-1)},
      {"/dev/missing", DiskKind::unknown(-1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.device));
    EXPECT_EQ(detect(c.device), c.expected);
  }
}

// Whoever mounts a file system chooses its device text. A name cut from it that is a whole path
// or climbs with ".." must not lead the flag path out of the block folder: each case below
// names a flag file planted outside it.
TEST_F(DiskKindTest, FlagPathStaysInTheBlockFolder) {
  write_file(dir_.file("target/queue/rotational"), "0\n");
  std::filesystem::create_symlink(dir_.file("target"), dir_.file("link"));
  write_file(dir_.file("sys/queue/rotational"), "1\n");
  std::filesystem::create_directories(sys_block_ + "sdqv-absent");
  // realpath of a relative name fails in a deleted working folder, so "." and ".." stay names.
  const UniqueFd home(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(home);
  std::filesystem::create_directories(dir_.file("gone"));
  ASSERT_EQ(::chdir((dir_.file("gone")).c_str()), 0);
  std::filesystem::remove(dir_.file("gone"));

  const std::vector<std::string> devices = {
      dir_.file("link"),         // resolves outside /dev: the name is a whole path
      "/dev/sdqv-absent/../..",  // unresolvable: the name climbs out of the folder
      "/dev/sdqv-absent/..",     // climbs back to the folder itself
      ".",
      "..",
  };
  for (const std::string& device : devices) {
    SCOPED_TRACE(device);
    EXPECT_EQ(detect(device), DiskKind::unknown(-1));
  }
  ASSERT_EQ(::fchdir(home.get()), 0);
}

TEST_F(DiskKindTest, OnlyRegularFlagFilesAreRead) {
  std::filesystem::create_directories(sys_block_ + "qv-fifo/queue");
  ASSERT_EQ(::mkfifo((sys_block_ + "qv-fifo/queue/rotational").c_str(), 0600), 0);
  std::filesystem::create_directories(sys_block_ + "qv-zero/queue");
  std::filesystem::create_symlink("/dev/zero", sys_block_ + "qv-zero/queue/rotational");
  std::filesystem::create_directories(sys_block_ + "qv-folder/queue/rotational");
  // The block layer's own entries are links (/sys/block/sda -> ../devices/...), so links to a
  // regular file are followed.
  write_file(dir_.file("linked-target"), "1\n");
  std::filesystem::create_directories(sys_block_ + "qv-linked/queue");
  std::filesystem::create_symlink(dir_.file("linked-target"),
                                  sys_block_ + "qv-linked/queue/rotational");
  EXPECT_EQ(detect("qv-fifo"), DiskKind::unknown(-1));
  EXPECT_EQ(detect("qv-zero"), DiskKind::unknown(-1));
  EXPECT_EQ(detect("qv-folder"), DiskKind::unknown(-1));
  EXPECT_EQ(detect("qv-linked"), DiskKind::rotational());
}

// Opening a device node can act by itself (opening /dev/watchdog arms it). A FIFO shows it
// without harm: a writer waiting to open one is let through by any reader's open.
TEST_F(DiskKindTest, NothingButARegularFileIsOpenedForReading) {
  const std::string fifo = sys_block_ + "qv-fifo/queue/rotational";
  std::filesystem::create_directories(sys_block_ + "qv-fifo/queue");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<pid_t> writer_id{0};
  std::atomic<bool> writer_through{false};
  std::thread writer([&] {
    writer_id = static_cast<pid_t>(::syscall(SYS_gettid));
    const UniqueFd fd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    writer_through = true;
  });
  // Waits until the writer sleeps in its open, as /proc shows for a blocked thread.
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    if (writer_id != 0) {
      std::ifstream call("/proc/self/task/" + std::to_string(writer_id) + "/syscall");
      long number = -1;
      waiting = static_cast<bool>(call >> number) && number == SYS_openat;
    }
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const DiskKind kind = detect("qv-fifo");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const bool let_through = writer_through;
  {
    const UniqueFd release(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    writer.join();
  }
  ASSERT_TRUE(waiting) << "the writer never blocked in its open";
  EXPECT_EQ(kind, DiskKind::unknown(-1));
  EXPECT_FALSE(let_through) << "the flag's FIFO was opened for reading";
}

// /dev is replaced by a private tmpfs, so links such as /dev/mapper/... can be made freely.
TEST_F(DiskKindTest, LinksUnderDevAreFollowedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a stand-in /dev";
  const test_support::ChildAnswer run =
      test_support::run_in_private_namespaces(test_support::Isolation::kMounts, [&] {
        if (!testing::mount_or_fail("qv-dev", "/dev", "tmpfs", "mode=755")) return;
        write_file("/dev/dm-0", "");
        write_file("/dev/vda2", "");
        write_file("/dev/sdb1", "");
        write_file("/dev/mapper/plain", "");
        write_file(dir_.file("sys/block/dm-0/queue/rotational"), "0\n");
        write_file(dir_.file("sys/block/vda/queue/rotational"), "1\n");
        std::filesystem::create_symlink("../dm-0", "/dev/mapper/vg0-root");
        std::filesystem::create_symlink("vda2", "/dev/root");
        std::filesystem::create_directories("/dev/disk/by-uuid");
        std::filesystem::create_symlink("../../sdb1", "/dev/disk/by-uuid/x");
        std::filesystem::create_symlink("/dev/mapper/vg0-root", "/dev/mapper/chain");

        EXPECT_EQ(detect("/dev/mapper/vg0-root"), DiskKind::solid_state());
        EXPECT_EQ(detect("/dev/mapper/chain"), DiskKind::solid_state());
        EXPECT_EQ(detect("/dev/root"), DiskKind::rotational());
        // The prefix tests see the unresolved text: the plain rule keeps the partition number.
        EXPECT_EQ(detect("/dev/disk/by-uuid/x"), DiskKind::unknown(22));
        EXPECT_EQ(detect("/dev/mapper/plain"), DiskKind::unknown(-1));
      });
  if (!run.ran) GTEST_SKIP() << run.answer;
}

}  // namespace
}  // namespace quorvel::diskinfo
