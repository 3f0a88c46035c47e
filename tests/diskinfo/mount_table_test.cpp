/*
 * Tests how refresh_disk_list, look_up_available_bytes, find_available_bytes and MountLineCursor
 * turn mount-table text into disk entries. They write the table to a temporary file and measure it
 * with a fake statvfs. FakeFileSystems builds the DiskSources every call receives. Its statvfs
 * records each path it is asked for, so a test can check which lines were measured. By default the
 * sys_block and usb_links folders point nowhere. MountTableTest::list writes a table and refreshes
 * a fresh list from it, and listed reduces the entries to device, type and mount point for
 * comparison. OpenedFiles uses inotify to show that the single-device lookup opens nothing in the
 * folders it watches, and the last test measures real folders with the real statvfs.
 */
#include "diskinfo/mount_table.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "diskinfo/diskinfo.h"
#include "test_support.h"

namespace quorvel::diskinfo {
namespace {

using testing::TempDir;
using testing::write_file;

// These are the figures a path gets when stats has none of its own. The brace lists in the tests
// give bsize, frsize, blocks and bavail in that order.
struct FakeStats {
  unsigned long bsize = 4096;
  unsigned long frsize = 4096;
  fsblkcnt_t blocks = 1000;
  fsblkcnt_t bavail = 250;
};

// File systems that answer statvfs for any non-empty path with the default figures, unless the
// path has figures of its own or is listed as failing.
class FakeFileSystems {
 public:
  // The key is the exact path statvfs receives, which is the mount point after unescaping.
  std::map<std::string, FakeStats> stats;
  // These paths fail with ENOENT, and so does the empty path whether or not it is listed.
  std::vector<std::string> failing;
  std::vector<std::string> asked;  // every path statvfs was called with, in order

  // The returned sources capture this object, so it must outlive them. Neither default folder
  // exists, so looking up a device's kind or USB links finds nothing unless a test passes real
  // folders.
  DiskSources sources(const std::string& mount_table,
                      const std::string& sys_block = "/nonexistent/",
                      const std::string& usb_links = "/nonexistent/") {
    DiskSources s;
    s.mount_table = mount_table;
    s.sys_block = sys_block;
    s.usb_links = usb_links;
    // The path is recorded before anything is decided, so failing calls show in asked too.
    s.statvfs = [this](const char* path, struct statvfs* out) {
      asked.emplace_back(path);
      const std::string p(path);
      if (p.empty() || std::find(failing.begin(), failing.end(), p) != failing.end()) {
        errno = ENOENT;
        return -1;
      }
      FakeStats figures;
      if (auto it = stats.find(p); it != stats.end()) figures = it->second;
      *out = {};
      out->f_bsize = figures.bsize;
      out->f_frsize = figures.frsize;
      out->f_blocks = figures.blocks;
      out->f_bavail = figures.bavail;
      // Free blocks are kept apart from available blocks, so a size built from f_bfree instead of
      // f_bavail would not match the expected bytes.
      out->f_bfree = figures.bavail + 7;
      return 0;
    };
    return s;
  }
};

// An entry cut down to the three text fields the parsing tests compare; the printer lets gtest
// show both sides of a mismatch.
struct Listed {
  std::string device;
  std::string fs_type;
  std::string mount_point;
  friend bool operator==(const Listed&, const Listed&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Listed& l) {
    return os << "{" << ::testing::PrintToString(l.device) << ", "
              << ::testing::PrintToString(l.fs_type) << ", "
              << ::testing::PrintToString(l.mount_point) << "}";
  }
};

class MountTableTest : public ::testing::Test {
 protected:
  // Each call overwrites the same file and refreshes an empty list, so it sees only its own table.
  // Whatever fs_ holds at that moment decides the sizes.
  DiskList list(std::string_view table) {
    write_file(dir_.file("mounts"), table);
    DiskList disks;
    refresh_disk_list(disks, fs_.sources(dir_.file("mounts")));
    return disks;
  }

  // Keeps the order of the refreshed list, so expected vectors list entries in table order.
  std::vector<Listed> listed(std::string_view table) {
    std::vector<Listed> out;
    for (const DiskEntry& e : list(table)) out.push_back({e.device_name, e.fs_type, e.mount_point});
    return out;
  }

  TempDir dir_;
  FakeFileSystems fs_;
};

// Fields are split on single spaces only, so two spaces leave an empty field. One CR before the
// line feed is dropped. Only \040, \011, \012 and \134 are decoded, and only in the mount point.
// The eleven exact type names, the device sunrpc, and mount points starting with /sys, /proc or
// /run are left out, but the /run/media prefix is kept, compared as plain string prefixes:
// "/sysroot" and "/running" go, "/srv/sys" and "/run/mediadata" stay.
TEST_F(MountTableTest, LineAndFieldRules) {
  struct Case {
    const char* name;
    std::string table;
    std::vector<Listed> expected;
  };
  // A line absent from expected was dropped by the parser, or its mount point was empty and the
  // fake statvfs failed on it, as happens with a device-only line or with "/dev/a  /mnt".
  const std::vector<Case> cases = {
      {"empty table", "", {}},
      {"only line feeds", "\n\n\n", {}},
      {"last line without line feed",
       "/dev/a / ext4 rw 0 0\n/dev/b /mnt xfs rw 0 0",
       {{"/dev/a", "ext4", "/"}, {"/dev/b", "xfs", "/mnt"}}},
      {"CR LF endings",
       "/dev/a / ext4 rw 0 0\r\n/dev/b /mnt xfs\r\n",
       {{"/dev/a", "ext4", "/"}, {"/dev/b", "xfs", "/mnt"}}},
      {"only one CR removed", "/dev/a /mnt\r\r\n", {{"/dev/a", "", "/mnt\r"}}},
      {"empty lines between",
       "\n/dev/a / ext4\n\n\n/dev/b /b ext4\n",
       {{"/dev/a", "ext4", "/"}, {"/dev/b", "ext4", "/b"}}},
      {"device only gives nothing", "/dev/a\n", {}},
      {"no type is listed with an empty type", "/dev/a /mnt\n", {{"/dev/a", "", "/mnt"}}},
      // Only the space separates fields: every other byte the kernel writes raw is the field's.
      {"white space other than the space belongs to the field",
       "/dev/a\u3000b\u00A0c /m\u00A0n\u3000o\u0085p\u2028q ext4\u2003x rw 0 0\n",
       {{"/dev/a\u3000b\u00A0c", "ext4\u2003x", "/m\u00A0n\u3000o\u0085p\u2028q"}}},
      {"tab, CR, VT and FF belong to the field",
       "/dev/a\tb /m\rn\vo\fp\tq ext4\r\n",
       {{"/dev/a\tb", "ext4", "/m\rn\vo\fp\tq"}}},
      {"a line that begins with a space has an empty device",
       " /mnt overlay rw 0 0\n",
       {{"", "overlay", "/mnt"}}},
      {"two spaces leave an empty field",
       "/dev/a  /mnt ext4\n/dev/b /b  ext4\n",
       {{"/dev/b", "", "/b"}}},
      {"other non-ASCII stays", "/dev/ä /mnt/ü ext4\n", {{"/dev/ä", "ext4", "/mnt/ü"}}},
      {"escaped space", "/dev/a /mnt/data\\040disk ext4\n", {{"/dev/a", "ext4", "/mnt/data disk"}}},
      {"tab, line feed and backslash",
       "/dev/a /m\\011t\\012n\\134b ext4\n",
       {{"/dev/a", "ext4", "/m\tt\nn\\b"}}},
      // One pass from left to right: the backslash an escape gave is never read again.
      {"an escaped backslash before 040, 011, 012 and 134",
       "/dev/a /x\\134040y\\134011\\134012\\134134 ext4\n",
       {{"/dev/a", "ext4", "/x\\040y\\011\\012\\134"}}},
      {"a backslash that starts no escape stays, and the next one may",
       "/dev/a /m\\\\040 ext4\n",
       {{"/dev/a", "ext4", "/m\\ "}}},
      {"escapes the kernel never writes stay",
       "/dev/a /m\\041\\000\\377\\400\\9\\04 ext4\n",
       {{"/dev/a", "ext4", "/m\\041\\000\\377\\400\\9\\04"}}},
      {"a backslash at the end stays", "/dev/a /m\\ ext4\n", {{"/dev/a", "ext4", "/m\\"}}},
      {"device and type keep escapes",
       "/dev/my\\040dev /m fuse\\040x\n",
       {{"/dev/my\\040dev", "fuse\\040x", "/m"}}},
      {"the eleven hidden types",
       "a /1 proc\nb /2 sysfs\nc /3 tmpfs\nd /4 rootfs\ne /5 cgroup\nf /6 pstore\n"
       "g /7 cgroup2\nh /8 iso9660\ni /9 devtmpfs\nj /10 squashfs\nk /11 rpc_pipefs\n",
       {}},
      {"type names are exact",
       "a /1 TMPFS\nb /2 fuse.tmpfs\nc /3 tmpfs2\n",
       {{"a", "TMPFS", "/1"}, {"b", "fuse.tmpfs", "/2"}, {"c", "tmpfs2", "/3"}}},
      {"system mount points",
       "a /sys/kernel/security x\nb /sysroot x\nc /proc x\nd /proc/fs/nfsd x\n"
       "e /run/user/1000 x\nf /run x\ng /run/medi x\nh /running x\ni /procdata x\n",
       {}},
      {"listed mount points",
       "a /run/media x\nb /run/media/usb0 x\nc /run/mediadata x\nd / x\ne /var/tmp x\n"
       "f /srv/sys x\n",
       {{"a", "x", "/run/media"},
        {"b", "x", "/run/media/usb0"},
        {"c", "x", "/run/mediadata"},
        {"d", "x", "/"},
        {"e", "x", "/var/tmp"},
        {"f", "x", "/srv/sys"}}},
      {"an escaped mount point is tested unescaped",
       "a /run\\040x ext4\nb /ru\\156 ext4\n",
       {{"b", "ext4", "/ru\\156"}}},
      {"sunrpc devices",
       "sunrpc /a x\nsunrpcfs /b x\n/dev/sunrpc /c x\nSUNRPC /d x\n",
       {{"/dev/sunrpc", "x", "/c"}, {"SUNRPC", "x", "/d"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed(c.table), c.expected);
  }
}

// Sizes are f_bsize times f_blocks and times f_bavail; f_frsize is not used. For "/frag" that
// gives 4096 × 10 = 40960 and 4096 × 3 = 12288. The products wrap modulo 2^64: for "/wrap", 2^32 ×
// (2^32 + 1) leaves 2^32. An entry whose total comes to zero is dropped, whether the block count
// is zero ("/empty") or the product wraps to zero ("/wrap-to-zero"). A failing path is dropped
// too, but a full disk with zero available bytes stays.
TEST_F(MountTableTest, MeasuresWithBlockSizeModuloTwoToThe64) {
  constexpr std::uint64_t k2p32 = std::uint64_t{1} << 32;
  fs_.stats["/frag"] = {4096, 1024, 10, 3};
  fs_.stats["/wrap"] = {k2p32, k2p32, k2p32 + 1, k2p32 + 3};
  fs_.stats["/wrap-to-zero"] = {k2p32, k2p32, k2p32, 1};
  fs_.stats["/empty"] = {4096, 4096, 0, 0};
  fs_.stats["/full"] = {512, 512, 100, 0};
  fs_.failing = {"/gone"};
  const DiskList disks = list(
      "a /frag ext4\nb /wrap ext4\nc /wrap-to-zero ext4\nd /empty ramfs\ne /gone nfs\n"
      "f /full ext4\n");
  // Only a, b and f remain, in table order.
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].device_name, "a");
  EXPECT_EQ(disks[0].total_bytes, 40960u);
  EXPECT_EQ(disks[0].available_bytes, 12288u);
  EXPECT_EQ(disks[1].device_name, "b");
  EXPECT_EQ(disks[1].total_bytes, k2p32);
  EXPECT_EQ(disks[1].available_bytes, 3 * k2p32);
  EXPECT_EQ(disks[2].device_name, "f");
  EXPECT_EQ(disks[2].total_bytes, 51200u);
  EXPECT_EQ(disks[2].available_bytes, 0u);
}

// Of the six lines, the /sys mount point, the tmpfs type and the sunrpc device are dropped before
// any measuring. The escaped mount point reaches statvfs as "/m n". The empty line and the
// device-only line are measured with an empty path, hence the two empty strings.
TEST_F(MountTableTest, StatvfsSeesTheUnescapedPathAndNothingForSkippedLines) {
  (void)list("a /sys x\nb /m\\040n ext4\nc /t tmpfs\nsunrpc /s x\n\nd\n");
  EXPECT_EQ(fs_.asked, (std::vector<std::string>{"/m n", "", ""}));
}

// The explicit length of 12 keeps the NUL and the bytes after it in the table. A line holding a
// NUL in its path is dropped before statvfs is called.
TEST_F(MountTableTest, PathWithNulIsNeverMeasured) {
  EXPECT_TRUE(list(std::string("a /m\0x ext4\n", 12)).empty());
  EXPECT_TRUE(fs_.asked.empty());
}

// Anyone allowed to mount (FUSE) chooses a mount point's bytes: a line that is not UTF-8 is
// left out alone, and the lines around it count.
TEST_F(MountTableTest, LineThatIsNotUtf8IsLeftOutAlone) {
  struct Case {
    const char* name;
    std::string table;
    std::vector<Listed> expected;
  };
  // Each case puts invalid bytes in a different field, in the options or at a line end, and only
  // the bad lines vanish. In "sequence cut by a line feed" the next line starts with a lone
  // continuation byte, so both lines are dropped.
  const std::vector<Case> cases = {
      {"byte 0xFF in a mount point",
       "/dev/a / ext4\n/dev/b /m\xff ext4\n/dev/c /c ext4\n",
       {{"/dev/a", "ext4", "/"}, {"/dev/c", "ext4", "/c"}}},
      {"overlong form in the first line",
       "/dev/b /\xc0\xaf ext4\n/dev/c /c ext4\n",
       {{"/dev/c", "ext4", "/c"}}},
      {"surrogate in the options",
       "/dev/a / ext4\n/dev/b /b ext4 \xed\xa0\x80\n",
       {{"/dev/a", "ext4", "/"}}},
      {"sequence cut by the end of the table",
       "/dev/a / ext4\n\xe2\x80",
       {{"/dev/a", "ext4", "/"}}},
      {"sequence cut by a line feed",
       "/dev/b /b\xe2\x80\n\x80 ext4\n/dev/c /c ext4\n",
       {{"/dev/c", "ext4", "/c"}}},
      {"CR LF lines", "/dev/b /b\xff x\r\n/dev/c /c x\r\n", {{"/dev/c", "x", "/c"}}},
      {"device field not UTF-8", "/dev/\xff / ext4\n/dev/c /c ext4", {{"/dev/c", "ext4", "/c"}}},
      {"only bad lines", "/dev/b /b\xff x\n\xfe\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed(c.table), c.expected);
  }
}

// A bad line with the same device comes first. The lookup skips it without measuring its mount
// point and still finds the good line.
TEST_F(MountTableTest, BadLineBeforeTheDeviceDoesNotHideIt) {
  fs_.stats["/good"] = {4096, 4096, 100, 42};
  const DiskList disks = list("/dev/x /bad\xff ext4\n/dev/x /good ext4\n");
  // 42 available blocks × 4096 bytes.
  EXPECT_EQ(find_available_bytes(disks, "/dev/x"), 42 * 4096);
  EXPECT_EQ(fs_.asked, (std::vector<std::string>{"/good"}));
}

// The list starts non-empty each time, so the test shows a failed read empties it rather than
// keeping old entries. A folder is a path that exists but cannot be read as a table.
TEST_F(MountTableTest, MissingOrUnreadableTableGivesAnEmptyList) {
  DiskList disks{DiskEntry{}};
  refresh_disk_list(disks, fs_.sources(dir_.file("no-such-file")));
  EXPECT_TRUE(disks.empty());
  std::filesystem::create_directories(dir_.file("a-folder"));
  disks.push_back(DiskEntry{});
  refresh_disk_list(disks, fs_.sources(dir_.file("a-folder")));
  EXPECT_TRUE(disks.empty());
}

// Old entries are discarded, not merged: one stale entry goes in and only the new one comes out.
TEST_F(MountTableTest, RefreshReplacesTheListWhole) {
  DiskList disks(1);
  disks[0].device_name = "old";
  write_file(dir_.file("mounts"), "new /n ext4\n");
  refresh_disk_list(disks, fs_.sources(dir_.file("mounts")));
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].device_name, "new");
}

TEST_F(MountTableTest, LookupComparesPlainBytesAndTakesTheFirstLine) {
  fs_.stats["/"] = {4096, 4096, 100, 10};
  fs_.stats["/mnt/bind"] = {4096, 4096, 100, 20};
  fs_.stats["/e"] = {4096, 4096, 100, 30};
  fs_.stats["/skipped"] = {4096, 4096, 0, 40};
  fs_.stats["/blank"] = {4096, 4096, 100, 50};
  const DiskList disks = list(
      "/dev/sda1 / ext4\n/dev/sda1 /mnt/bind ext4\n/dev/my\\040dev /e ext4\n"
      "/dev/gone /skipped ext4\n/dev/tmp /t tmpfs\n /blank ext4\n/dev/nbsp\u00A0x /n ext4\n");
  struct Case {
    std::string device;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"/dev/sda1", 10 * 4096},      {"/dev/sda1/", std::nullopt},
      {"/dev/SDA1", std::nullopt},   {" /dev/sda1", std::nullopt},
      {"/dev/sda", std::nullopt},    {"/dev/my\\040dev", 30 * 4096},
      {"/dev/my dev", std::nullopt}, {"/dev/gone", std::nullopt},
      {"/dev/tmp", std::nullopt},    {"", 50 * 4096},
      {"/blank", std::nullopt},      {"/dev/nbsp\u00A0x", 250 * 4096},
      {"/dev/nbsp", std::nullopt},
  };
  // look_up_available_bytes reads the same mounts file that list wrote, so both functions must
  // agree on each case.
  const DiskSources sources = fs_.sources(dir_.file("mounts"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(find_available_bytes(disks, c.device), c.expected);
    EXPECT_EQ(look_up_available_bytes(sources, c.device), c.expected);
  }
  // An empty list and a missing table both give nothing.
  EXPECT_EQ(find_available_bytes({}, "/dev/sda1"), std::nullopt);
  EXPECT_EQ(look_up_available_bytes(fs_.sources(dir_.file("no-such-file")), "/dev/sda1"),
            std::nullopt);
}

// The files the lookup opened in the folders it watches, as inotify reports them.
class OpenedFiles {
 public:
  // The descriptor is non-blocking, so take can drain the queue without waiting. If init fails,
  // fd_ is left invalid and watch asserts on it.
  OpenedFiles() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  void watch(const std::string& folder) {
    ASSERT_TRUE(fd_);
    ASSERT_GE(::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN), 0) << folder;
  }
  // Every open reported so far, as "folder-watch-number:name" ("" for the folder itself).
  std::vector<std::string> take() {
    std::vector<std::string> opened;
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    // Reading stops once read returns no data; on this non-blocking descriptor an empty queue
    // makes read fail. Each event is followed by len name bytes, so the next event starts at the
    // header size plus len.
    while ((n = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        opened.push_back(std::to_string(event->wd) + ":" +
                         (event->len > 0 ? std::string(event->name) : std::string()));
        p += sizeof(inotify_event) + event->len;
      }
    }
    return opened;
  }

 private:
  UniqueFd fd_;
};

// A run asks for one device: the other lines' mounts may hang (an NFS server gone, a stuck FUSE
// daemon), so they are never measured, and nothing needs their block devices or USB links.
TEST_F(MountTableTest, LookupTouchesOnlyTheDevicesLines) {
  // The flag files really exist, so reading either device's kind would open one and inotify would
  // report it.
  const std::string sys_block = dir_.file("sys/block/"), usb_links = dir_.file("by-id/");
  write_file(sys_block + "sda/queue/rotational", "1\n");
  write_file(sys_block + "sdw/queue/rotational", "1\n");
  std::filesystem::create_directories(usb_links);
  fs_.stats["/w/empty"] = {4096, 4096, 0, 0};
  fs_.stats["/w/second"] = {4096, 4096, 100, 7};
  fs_.failing = {"/w/gone"};
  write_file(dir_.file("mounts"),
             "/dev/sda1 / ext4\n/dev/sda2 /home ext4\n/dev/sdw1 /sys/w ext4\n"
             "/dev/sdw1 /w/gone nfs\n/dev/sdw1x /x ext4\n/dev/sdw1 /w/empty ext4\n"
             "/dev/sdw1 /w/tmp tmpfs\n/dev/sdw1 /w/second ext4\n/dev/sdw1 /w/third ext4\n"
             "/dev/sdb1 /b ext4\n");
  OpenedFiles opened;
  opened.watch(usb_links);
  opened.watch(sys_block + "sda/queue");
  opened.watch(sys_block + "sdw/queue");

  EXPECT_EQ(
      look_up_available_bytes(fs_.sources(dir_.file("mounts"), sys_block, usb_links), "/dev/sdw1"),
      7 * 4096);
  // "/sys/w" is a system mount point, "/dev/sdw1x" is another device and "/w/tmp" is tmpfs, so
  // none of them is measured. "/w/gone" fails and "/w/empty" has zero blocks, so the search
  // continues until "/w/second" gives 7 blocks. "/w/third" and "/dev/sdb1" are never reached.
  EXPECT_EQ(fs_.asked, (std::vector<std::string>{"/w/gone", "/w/empty", "/w/second"}));
  // No open at all is expected: not in the USB links folder, and not in either device's queue
  // folder.
  EXPECT_EQ(opened.take(), std::vector<std::string>{});
}

// After two entries, each of three further calls returns nothing, so a cursor can be polled past
// its end. The cursor takes the table text directly, so the mount_table path in the sources is not
// used here.
TEST_F(MountTableTest, CursorStaysExhausted) {
  const DiskSources sources = fs_.sources("unused");
  const std::vector<std::string> targets;
  MountLineCursor cursor("/dev/a /a ext4\n/dev/b /b ext4", targets, sources);
  ASSERT_TRUE(next_mounted_disk(cursor).has_value());
  ASSERT_TRUE(next_mounted_disk(cursor).has_value());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(next_mounted_disk(cursor).has_value());
}

// Each listed entry carries the kind of its own device, read from the block folder given in
// the sources: the flags differ per device, so an entry that got no kind, or another line's,
// shows.
TEST_F(MountTableTest, EachEntryCarriesTheKindOfItsDevice) {
  // A kind comes from the device's queue/rotational file under sys_block: "1" is rotational, "0"
  // is solid state, and any other number is kept as unknown with that number. A missing file gives
  // unknown(-1). A device on two lines gets the same kind both times.
  const std::string sys_block = dir_.file("sys/block/");
  for (const auto& [name, flag] : std::vector<std::pair<std::string, std::string>>{
           {"qv-rot", "1\n"}, {"qv-ssd", "0\n"}, {"qv-odd", "7\n"}}) {
    write_file((std::filesystem::path(sys_block) / name / "queue" / "rotational").string(), flag);
  }
  write_file(dir_.file("mounts"),
             "/dev/qv-ssd /a ext4\n/dev/qv-rot /b ext4\n/dev/qv-none /c ext4\n"
             "/dev/qv-odd /d ext4\n/dev/qv-rot /e ext4\n");
  DiskList disks;
  refresh_disk_list(disks, fs_.sources(dir_.file("mounts"), sys_block));
  std::vector<std::pair<std::string, DiskKind>> seen;
  for (const DiskEntry& e : disks) seen.emplace_back(e.mount_point, e.kind);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, DiskKind>>{
                      {"/a", DiskKind::solid_state()},
                      {"/b", DiskKind::rotational()},
                      {"/c", DiskKind::unknown(-1)},  // no flag file
                      {"/d", DiskKind::unknown(7)},
                      {"/e", DiskKind::rotational()},
                  }));
}

// A device counts as removable only when its field, as written, equals a target. "/dev/sdb" does
// not match the partition "/dev/sdb1", bare names and by-uuid links are not resolved, and
// "/dev/sd\142" is not unescaped. The repeated target changes nothing.
TEST_F(MountTableTest, RemovableComparesTheDeviceFieldUnresolved) {
  const DiskSources sources = fs_.sources("unused");
  const std::vector<std::string> targets = {"/dev/sdb1", "/dev/sdc", "/dev/sdb1"};
  MountLineCursor cursor(
      "/dev/sdb1 /a ext4\n/dev/sdb /b ext4\n/dev/sdc /c ext4\n/dev/disk/by-uuid/x /d ext4\n"
      "sdb1 /e ext4\n/dev/sd\\142 /f ext4\n",
      targets, sources);
  std::vector<std::pair<std::string, bool>> seen;
  while (std::optional<DiskEntry> e = next_mounted_disk(cursor)) {
    seen.emplace_back(e->device_name, e->removable);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"/dev/sdb1", true},
                                                             {"/dev/sdb", false},
                                                             {"/dev/sdc", true},
                                                             {"/dev/disk/by-uuid/x", false},
                                                             {"sdb1", false},
                                                             {"/dev/sd\\142", false}}));
}

// Real statvfs on real folders: totals are stable while the tests run; available bytes of a
// shared disk are not, so they are checked exactly only by the private-namespace tests.
TEST(RealStatvfs, MeasuresRealFolders) {
  // Only the mount table is set in the sources, so measuring goes through the real statvfs. The
  // first mount point must be unescaped from \040 to reach the folder with a space, and the
  // "missing" folder fails and is dropped.
  TempDir dir;
  std::filesystem::create_directories(dir.file("with space"));
  write_file(dir.file("mounts"), "/dev/qv-a " + (dir.file("with\\040space")) + " ext4 rw 0 0\n" +
                                     "/dev/qv-b / ext4 rw 0 0\n" + "/dev/qv-c " +
                                     (dir.file("missing")) + " ext4 rw 0 0\n");
  DiskSources sources;
  sources.mount_table = dir.file("mounts");
  DiskList disks;
  refresh_disk_list(disks, sources);
  ASSERT_EQ(disks.size(), 2u);
  struct statvfs here {
  }, root{};
  ASSERT_EQ(::statvfs((dir.file("with space")).c_str(), &here), 0);
  ASSERT_EQ(::statvfs("/", &root), 0);
  EXPECT_EQ(disks[0].mount_point, dir.file("with space"));
  // Like the fake tests, the total is f_bsize times f_blocks. Available bytes on a shared disk can
  // change between calls, so only the bound is checked.
  EXPECT_EQ(disks[0].total_bytes, std::uint64_t{here.f_bsize} * here.f_blocks);
  EXPECT_LE(disks[0].available_bytes, disks[0].total_bytes);
  // No flag file exists for the made-up device, so its kind is unknown(-1).
  EXPECT_EQ(disks[0].kind, DiskKind::unknown(-1));
  EXPECT_FALSE(disks[0].removable);
  EXPECT_EQ(disks[1].device_name, "/dev/qv-b");
  EXPECT_EQ(disks[1].total_bytes, std::uint64_t{root.f_bsize} * root.f_blocks);
  EXPECT_EQ(find_available_bytes(disks, "/dev/qv-c"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::diskinfo
