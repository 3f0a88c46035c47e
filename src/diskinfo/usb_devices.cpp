/*
 * Yields the resolved targets of the links in a folder whose names begin with "usb-" and are valid
 * UTF-8. The listing owns the directory stream that open creates. next_usb_device_target reads
 * that stream forward, one match per call, and gather_usb_device_targets drains it into a vector.
 */
#include "diskinfo/usb_devices.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <utility>

#include "core/utf8.h"

namespace quorvel::diskinfo {

std::optional<UsbLinkListing> UsbLinkListing::open(const std::string& folder) {
  // O_DIRECTORY makes a path that is not a directory fail here rather than later in readdir.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  // The stream did not take the descriptor, so it is closed here; after a success, closedir
  // releases it.
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  return UsbLinkListing(dir, folder);
}

UsbLinkListing::UsbLinkListing(UsbLinkListing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), folder_(std::move(other.folder_)) {}

UsbLinkListing::~UsbLinkListing() {
  if (dir_ != nullptr) ::closedir(dir_);
}

std::optional<std::string> next_usb_device_target(UsbLinkListing& listing) {
  // A failed readdir ends the listing as well: it cannot be resumed past the failure.
  while (const dirent* entry = ::readdir(listing.dir_)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with("usb-") || !is_valid_utf8(name)) continue;
    // No separator is added between the two parts, hence the trailing "/" that folder must carry.
    const std::string path = listing.folder_ + std::string(name);
    const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr),
                                                            &::free);
    if (!resolved) continue;
    return std::string(resolved.get());
  }
  return std::nullopt;
}

std::vector<std::string> gather_usb_device_targets(const std::string& folder) {
  std::vector<std::string> targets;
  std::optional<UsbLinkListing> listing = UsbLinkListing::open(folder);
  if (!listing) return targets;
  while (std::optional<std::string> target = next_usb_device_target(*listing)) {
    targets.push_back(std::move(*target));
  }
  return targets;
}

}  // namespace quorvel::diskinfo
