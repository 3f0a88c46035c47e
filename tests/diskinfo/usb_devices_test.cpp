/*
 * Checks how USB block devices are found through a folder of by-id links, and how that is used to
 * mark mount-table entries removable. The fixture builds empty files that stand in for devices,
 * plus a link folder that mixes lowercase usb- names, other prefixes, a dangling link and
 * look-alike names. The tests run the one-shot gatherer, the step-by-step listing and the
 * disk-list refresh over these.
 */
#include "diskinfo/usb_devices.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diskinfo/mount_table.h"
#include "test_support.h"

namespace quorvel::diskinfo {
namespace {

using testing::TempDir;
using testing::write_file;

class UsbDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The links point at these plain files, so resolving a link gives one of these paths.
    for (const char* device : {"sdb", "sdb1", "sdc1", "sda"}) write_file(dir_.file(device), "");
    std::filesystem::create_directories(by_id_);
    const std::vector<std::pair<std::string, std::string>> links = {
        {"usb-Stick_123-0:0-part1", "sdb1"},
        {"usb-Stick_123-0:0", "sdb"},
        {"usb-Twin_9-0:0-part1", "sdb1"},
        {"USB-Upper", "sdc1"},
        {"usb", "sdc1"},
        {"usb-gone", "nothing-here"},
        {"usb-\xff", "sdc1"},
        {"ata-Disk_1", "sda"},
        {"wwn-0x1", "sdc1"},
    };
    for (const auto& [name, target] : links) {
      std::filesystem::create_symlink(dir_.file(target), std::filesystem::path(by_id_) / name);
    }
  }

  TempDir dir_;
  std::string by_id_ = dir_.file("by-id/");
};

TEST_F(UsbDevicesTest, GathersResolvedUsbTargetsOnly) {
  std::vector<std::string> targets = gather_usb_device_targets(by_id_);
  std::sort(targets.begin(), targets.end());
  // Three targets come from the three lowercase usb- links that resolve, and two of them point at
  // sdb1, so duplicates are kept. The upper-case, bare, dangling, ata and wwn names add nothing.
  EXPECT_EQ(targets,
            (std::vector<std::string>{dir_.file("sdb"), dir_.file("sdb1"), dir_.file("sdb1")}));
}

TEST_F(UsbDevicesTest, ListingYieldsOneTargetPerCallAndStaysDone) {
  std::optional<UsbLinkListing> listing = UsbLinkListing::open(by_id_);
  ASSERT_TRUE(listing.has_value());
  int count = 0;
  while (next_usb_device_target(*listing)) ++count;
  EXPECT_EQ(count, 3);
  // Once the listing is exhausted, later calls keep returning nothing instead of starting over.
  EXPECT_FALSE(next_usb_device_target(*listing).has_value());
}

TEST_F(UsbDevicesTest, MissingOrNonFolderGivesNoTargets) {
  EXPECT_FALSE(UsbLinkListing::open(dir_.file("no-such/")).has_value());
  EXPECT_TRUE(gather_usb_device_targets(dir_.file("no-such/")).empty());
  // A regular file given in place of the folder is treated like a missing folder.
  EXPECT_TRUE(gather_usb_device_targets(dir_.file("sda")).empty());
}

TEST_F(UsbDevicesTest, RefreshMarksLinesWhoseDeviceIsATarget) {
  write_file(dir_.file("mounts"), dir_.file("sdb1") + " /a ext4\n" + dir_.file("sdb") +
                                      " /b ext4\n" + dir_.file("sdc1") + " /c ext4\n" +
                                      dir_.file("by-id/usb-Stick_123-0:0") + " /d ext4\n");
  DiskSources sources;
  sources.mount_table = dir_.file("mounts");
  sources.sys_block = dir_.file("sys/");
  sources.usb_links = by_id_;
  sources.statvfs = [](const char*, struct statvfs* out) {
    *out = {};
    out->f_bsize = 4096;
    out->f_blocks = 10;
    return 0;
  };
  DiskList disks;
  refresh_disk_list(disks, sources);
  std::vector<bool> removable;
  for (const DiskEntry& e : disks) removable.push_back(e.removable);
  // The fourth line names the by-id link itself, so it stays unmarked: a device field is compared
  // with the resolved targets without being resolved itself.
  EXPECT_EQ(removable, (std::vector<bool>{true, true, false, false}));

  sources.usb_links = dir_.file("no-such/");
  // A second refresh with no link folder clears every flag that the first one set.
  refresh_disk_list(disks, sources);
  ASSERT_EQ(disks.size(), 4u);
  for (const DiskEntry& e : disks) EXPECT_FALSE(e.removable) << e.device_name;
}

}  // namespace
}  // namespace quorvel::diskinfo
