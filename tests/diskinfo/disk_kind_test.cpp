#include "diskinfo/disk_kind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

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
      write_file(std::filesystem::path(sys_block_) / name / "queue" / "rotational", flag);
    }
  }

  DiskKind detect(std::string_view device) { return detect_disk_kind(device, sys_block_); }

  TempDir dir_;
  std::string sys_block_ = dir_ / "sys/block/";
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

TEST_F(DiskKindTest, PlainRuleCutsTheResolvedPath) {
  // A link outside /dev resolves to a whole path, which the flag path then starts from.
  write_file(dir_ / "target/queue/rotational", "0\n");
  std::filesystem::create_symlink(dir_ / "target", dir_ / "link");
  EXPECT_EQ(detect(dir_ / "link"), DiskKind::solid_state());
  EXPECT_EQ(detect(dir_ / "dangling"), DiskKind::unknown(-1));
}

TEST_F(DiskKindTest, OnlyRegularFlagFilesAreRead) {
  std::filesystem::create_directories(dir_ / "fifo/queue");
  ASSERT_EQ(::mkfifo((dir_ / "fifo/queue/rotational").c_str(), 0600), 0);
  std::filesystem::create_directories(dir_ / "zero/queue");
  std::filesystem::create_symlink("/dev/zero", dir_ / "zero/queue/rotational");
  std::filesystem::create_directories(dir_ / "folder/queue/rotational");
  write_file(dir_ / "linked-target", "1\n");
  std::filesystem::create_directories(dir_ / "linked/queue");
  std::filesystem::create_symlink(dir_ / "linked-target", dir_ / "linked/queue/rotational");
  EXPECT_EQ(detect(dir_ / "fifo"), DiskKind::unknown(-1));
  EXPECT_EQ(detect(dir_ / "zero"), DiskKind::unknown(-1));
  EXPECT_EQ(detect(dir_ / "folder"), DiskKind::unknown(-1));
  EXPECT_EQ(detect(dir_ / "linked"), DiskKind::rotational());
}

// /dev is replaced by a private tmpfs, so links such as /dev/mapper/... can be made freely.
TEST_F(DiskKindTest, LinksUnderDevAreFollowedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a stand-in /dev";
  const bool ran = testing::run_in_private_mounts([&] {
    if (!testing::mount_or_fail("qv-dev", "/dev", "tmpfs", "mode=755")) return;
    write_file("/dev/dm-0", "");
    write_file("/dev/vda2", "");
    write_file("/dev/sdb1", "");
    write_file("/dev/mapper/plain", "");
    write_file(dir_ / "sys/block/dm-0/queue/rotational", "0\n");
    write_file(dir_ / "sys/block/vda/queue/rotational", "1\n");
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
  if (!ran) GTEST_SKIP() << "cannot create a private mount namespace here";
}

}  // namespace
}  // namespace quorvel::diskinfo
