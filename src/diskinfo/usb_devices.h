#pragma once

#include <dirent.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::diskinfo {

// An open listing of the persistent-name folder (normally "/dev/disk/by-id/"). Move-only: it
// owns the directory stream.
class UsbLinkListing {
 public:
  // nullopt when "folder" cannot be opened as a directory. "folder" should end with "/".
  [[nodiscard]] static std::optional<UsbLinkListing> open(const std::string& folder);

  UsbLinkListing(UsbLinkListing&& other) noexcept;
  UsbLinkListing& operator=(UsbLinkListing&&) = delete;
  UsbLinkListing(const UsbLinkListing&) = delete;
  UsbLinkListing& operator=(const UsbLinkListing&) = delete;
  ~UsbLinkListing();

 private:
  UsbLinkListing(DIR* dir, std::string folder) : dir_(dir), folder_(std::move(folder)) {}

  DIR* dir_;
  std::string folder_;

  friend std::optional<std::string> next_usb_device_target(UsbLinkListing& listing);
};

// The fully resolved target of the next entry whose name is valid UTF-8 and begins with the
// bytes "usb-", in the order the listing returns them, or nullopt when the listing is done.
// Entries that cannot be resolved (dangling links) are passed over.
[[nodiscard]] std::optional<std::string> next_usb_device_target(UsbLinkListing& listing);

// Every USB target of "folder", in listing order, duplicates kept; empty when the folder cannot
// be opened.
[[nodiscard]] std::vector<std::string> gather_usb_device_targets(const std::string& folder);

}  // namespace quorvel::diskinfo
