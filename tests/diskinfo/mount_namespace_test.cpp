// The real listing against the kernel's own mount table, inside a private mount namespace where
// overlay mounts carry device names chosen by the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "diskinfo/diskinfo.h"
#include "test_support.h"

namespace quorvel::diskinfo {
namespace {

using testing::mount_or_fail;
using testing::TempDir;
using testing::write_file;

std::uint64_t available_at(const std::string& path) {
  struct statvfs stats {};
  EXPECT_EQ(::statvfs(path.c_str(), &stats), 0) << path;
  return std::uint64_t{stats.f_bsize} * stats.f_bavail;
}

const DiskEntry* entry_at(const DiskList& disks, const std::string& mount_point) {
  for (const DiskEntry& e : disks) {
    if (e.mount_point == mount_point) return &e;
  }
  return nullptr;
}

class MountNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  }

  // Mounts an overlay named "device" on target; its upper layer lies on the tmpfs at "upper",
  // so statvfs of the overlay reports that tmpfs.
  bool overlay(const std::string& device, const std::string& target, const std::string& upper) {
    const std::string layer = upper + "/layer" + std::to_string(layers_++);
    std::filesystem::create_directories(layer + "/u");
    std::filesystem::create_directories(layer + "/w");
    std::filesystem::create_directories(base_.file("lower"));
    return mount_or_fail(
        device, target, "overlay",
        "lowerdir=" + (base_.file("lower")) + ",upperdir=" + layer + "/u,workdir=" + layer + "/w");
  }

  TempDir base_;
  int layers_ = 0;
};

TEST_F(MountNamespaceTest, ListsTheKernelsTableAndFindsTheFirstMatch) {
  const test_support::ChildAnswer run =
      test_support::run_in_private_namespaces(test_support::Isolation::kMounts, [&] {
        const std::string small = base_.file("small"), large = base_.file("large");
        ASSERT_TRUE(mount_or_fail("qv-small", small, "tmpfs", "size=8m"));
        ASSERT_TRUE(mount_or_fail("qv-large", large, "tmpfs", "size=32m"));
        // A stand-in /run and /dev hide the real ones from this namespace only.
        ASSERT_TRUE(mount_or_fail("qv-run", "/run", "tmpfs", "mode=755"));
        ASSERT_TRUE(mount_or_fail("qv-dev", "/dev", "tmpfs", "mode=755"));
        write_file("/dev/sdq1", "");
        std::filesystem::create_directories("/dev/disk/by-id");
        std::filesystem::create_symlink("../../sdq1", "/dev/disk/by-id/usb-QV_Stick_1-0:0-part1");

        // A mount point that is not UTF-8, listed before every device looked up below.
        ASSERT_TRUE(overlay("qv-not-utf8", base_.file("bad\xff"), small));
        const std::string spaced = base_.file("with space");
        const std::string twice_first = base_.file("twice1"), twice_second = base_.file("twice2");
        ASSERT_TRUE(overlay("qv-spaced", spaced, small));
        ASSERT_TRUE(overlay("my dev", base_.file("my"), small));
        ASSERT_TRUE(overlay("qv-twice", twice_first, small));
        ASSERT_TRUE(overlay("qv-twice", twice_second, large));
        ASSERT_TRUE(overlay("qv-run-hidden", "/run/qv", small));
        ASSERT_TRUE(overlay("qv-media", "/run/media/qv", large));
        ASSERT_TRUE(overlay("qv-mediadata", "/run/mediadata", large));
        ASSERT_TRUE(overlay("sunrpc-qv", base_.file("rpc"), small));
        ASSERT_TRUE(overlay("/dev/sdq1", base_.file("usb"), small));
        ASSERT_TRUE(mount_or_fail("qv-tmpfs", base_.file("tmp"), "tmpfs", "size=4m"));
        ASSERT_TRUE(mount_or_fail("qv-ramfs", base_.file("ram"), "ramfs"));
        write_file(base_.file("large/fill"),
                   std::string(1 << 20, 'x'));  // the two tmpfs now differ

        std::optional<std::uint64_t> spaced_bytes, twice_bytes, media_bytes, escaped_bytes,
            unescaped_bytes, tmpfs_bytes, ramfs_bytes, run_bytes, rpc_bytes, small_bytes,
            not_utf8_bytes;
        DiskList listed;
        {
          SystemSnapshot snapshot = SystemSnapshot::create();
          refresh_disk_list(snapshot.disks);
          spaced_bytes = find_available_bytes(snapshot.disks, "qv-spaced");
          twice_bytes = find_available_bytes(snapshot.disks, "qv-twice");
          media_bytes = find_available_bytes(snapshot.disks, "qv-media");
          escaped_bytes = find_available_bytes(snapshot.disks, "my\\040dev");
          unescaped_bytes = find_available_bytes(snapshot.disks, "my dev");
          tmpfs_bytes = find_available_bytes(snapshot.disks, "qv-tmpfs");
          ramfs_bytes = find_available_bytes(snapshot.disks, "qv-ramfs");
          run_bytes = find_available_bytes(snapshot.disks, "qv-run-hidden");
          rpc_bytes = find_available_bytes(snapshot.disks, "sunrpc-qv");
          small_bytes = find_available_bytes(snapshot.disks, "qv-small");
          not_utf8_bytes = find_available_bytes(snapshot.disks, "qv-not-utf8");
          listed = snapshot.disks;
        }

        EXPECT_EQ(spaced_bytes, available_at(small));
        EXPECT_EQ(twice_bytes, available_at(twice_first));
        EXPECT_NE(available_at(twice_first), available_at(twice_second));
        EXPECT_EQ(media_bytes, available_at(large));
        EXPECT_EQ(escaped_bytes, available_at(small));
        EXPECT_EQ(unescaped_bytes, std::nullopt);
        EXPECT_EQ(tmpfs_bytes, std::nullopt);
        EXPECT_EQ(ramfs_bytes, std::nullopt);
        EXPECT_EQ(run_bytes, std::nullopt);
        EXPECT_EQ(rpc_bytes, std::nullopt);
        EXPECT_EQ(small_bytes, std::nullopt);
        EXPECT_EQ(not_utf8_bytes, std::nullopt);

        const DiskEntry* spaced_entry = entry_at(listed, spaced);
        ASSERT_NE(spaced_entry, nullptr);
        EXPECT_EQ(spaced_entry->device_name, "qv-spaced");
        EXPECT_EQ(spaced_entry->fs_type, "overlay");
        struct statvfs stats {};
        ASSERT_EQ(::statvfs(small.c_str(), &stats), 0);
        EXPECT_EQ(spaced_entry->total_bytes, std::uint64_t{stats.f_bsize} * stats.f_blocks);
        EXPECT_FALSE(spaced_entry->removable);
        EXPECT_NE(entry_at(listed, "/run/mediadata"), nullptr);
        const DiskEntry* usb_entry = entry_at(listed, base_.file("usb"));
        ASSERT_NE(usb_entry, nullptr);
        EXPECT_TRUE(usb_entry->removable);
        EXPECT_EQ(usb_entry->kind, DiskKind::unknown(-1));
      });
  if (!run.ran) GTEST_SKIP() << run.answer;
}

// The kernel writes every byte of a mount point raw except the space, tab, LF and backslash, so a
// no-break space, CR or VT is part of the mount point; it writes those four as octal escapes, a
// backslash as \134 even where digits follow; and it writes an empty source as an empty first
// field. Each mount must be found by the run's lookup and listed at its own path, measured on its
// own file system: the folders lie on one tmpfs and the mounts report another.
TEST_F(MountNamespaceTest, MountPointsAsTheKernelWritesThem) {
  struct Case {
    std::string device;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"qv-nbsp", "a\u00A0b"},
      {"qv-ideographic", "a\u3000b"},
      {"qv-next-line", "a\u0085b"},
      {"qv-cr", "a\rb"},
      {"qv-vt", "a\vb"},
      {"qv-cr-end", "a\r"},
      {"qv-tab", "a\tb"},
      {"qv-space", "a b"},
      // Written x\134040y; the folder "x y" exists beside it, on the folders' tmpfs.
      {"qv-literal-escape", "x\\040y"},
      {"qv-literal-escapes", "t\\011\\012\\134"},
  };
  const test_support::ChildAnswer run =
      test_support::run_in_private_namespaces(test_support::Isolation::kMounts, [&] {
        const std::string folders = base_.file("folders"), upper = base_.file("upper");
        ASSERT_TRUE(mount_or_fail("qv-folders", folders, "tmpfs", "size=16m"));
        ASSERT_TRUE(mount_or_fail("qv-upper", upper, "tmpfs", "size=8m"));
        std::filesystem::create_directories(folders + "/x y");
        ASSERT_NE(available_at(folders), available_at(upper));
        for (const Case& c : cases) {
          ASSERT_TRUE(overlay(c.device, folders + "/" + c.folder, upper));
        }
        const std::string blank = folders + "/blank";
        ASSERT_TRUE(overlay("", blank, upper));

        DiskList listed;
        refresh_disk_list(listed);
        for (const Case& c : cases) {
          SCOPED_TRACE(::testing::PrintToString(c.folder));
          const std::string path = folders + "/" + c.folder;
          EXPECT_EQ(look_up_available_bytes(c.device), available_at(upper));
          EXPECT_EQ(find_available_bytes(listed, c.device), available_at(upper));
          const DiskEntry* entry = entry_at(listed, path);
          if (entry == nullptr) {
            ADD_FAILURE() << "nothing listed at the mount point";
            continue;
          }
          EXPECT_EQ(entry->device_name, c.device);
          EXPECT_EQ(entry->fs_type, "overlay");
        }
        const DiskEntry* blank_entry = entry_at(listed, blank);
        ASSERT_NE(blank_entry, nullptr);
        EXPECT_EQ(blank_entry->device_name, "");
        EXPECT_EQ(blank_entry->available_bytes, available_at(upper));
      });
  if (!run.ran) GTEST_SKIP() << run.answer;
}

// A FUSE file system whose daemon never reads its requests: statvfs of it waits for an answer
// that never comes, as statvfs of an NFS mount whose server has gone does. Listed before the
// watched device, it must not stop the lookup.
TEST_F(MountNamespaceTest, HungMountBeforeTheDeviceDoesNotStopTheLookup) {
  if (!std::filesystem::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse on this machine";
  const test_support::ChildAnswer run =
      test_support::run_in_private_namespaces(test_support::Isolation::kMounts, [&] {
        UniqueFd fuse(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fuse) << "open /dev/fuse: " << std::strerror(errno);
        const std::string hung = base_.file("hung"), watched = base_.file("watched");
        std::filesystem::create_directories(hung);
        const std::string options =
            "fd=" + std::to_string(fuse.get()) + ",rootmode=40000,user_id=0,group_id=0";
        if (::mount("qv-hung", hung.c_str(), "fuse", 0, options.c_str()) != 0) {
          test_support::skip_child(std::string("mount fuse: ") + std::strerror(errno));
        }
        const std::string upper = base_.file("upper");
        ASSERT_TRUE(mount_or_fail("qv-upper", upper, "tmpfs", "size=8m"));
        ASSERT_TRUE(overlay("qv-watched", watched, upper));

        // The lookup runs in a child, so that one stuck on the hung mount fails this test instead
        // of hanging it. It takes milliseconds; the limit leaves room for a loaded machine.
        constexpr int kLimitMs = 10'000;
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        UniqueFd reader(fds[0]), writer(fds[1]);
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          // The connection must end when the test closes its own descriptor of /dev/fuse.
          fuse.reset();
          const std::optional<std::uint64_t> available = look_up_available_bytes("qv-watched");
          const std::uint64_t answer[2] = {available.has_value(), available.value_or(0)};
          ::_exit(::write(writer.get(), answer, sizeof answer) == sizeof answer ? 0 : 1);
        }
        writer.reset();
        pollfd ready{reader.get(), POLLIN, 0};
        const bool ended = ::poll(&ready, 1, kLimitMs) == 1;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        std::uint64_t answer[2] = {0, 0};
        const bool answered = ended && ::read(reader.get(), answer, sizeof answer) == sizeof answer;

        // Closing /dev/fuse ends the connection: a lookup still waiting fails and ends (the kill
        // makes sure), and the hung mount can go.
        fuse.reset();
        if (!ended) ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(::umount2(hung.c_str(), MNT_DETACH), 0) << std::strerror(errno);

        ASSERT_TRUE(ended) << "the lookup did not end within " << kLimitMs << " ms";
        ASSERT_TRUE(answered);
        EXPECT_EQ(answer[0], 1u) << "qv-watched not found";
        EXPECT_EQ(answer[1], available_at(watched));
        EXPECT_LT(elapsed, std::chrono::seconds(2));
      });
  if (!run.ran) GTEST_SKIP() << run.answer;
}

}  // namespace
}  // namespace quorvel::diskinfo
