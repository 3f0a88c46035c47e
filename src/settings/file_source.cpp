#include "settings/file_source.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/read_file.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "settings/toml_reader.h"

namespace quorvel::settings {
namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = end + 1;
  }
  return parts;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// errno values are positive; this one stands for a file of more than kMaxSettingsFileSize bytes.
constexpr int kTooLarge = -1;

tl::expected<std::string, int> read_whole_file(const std::string& path) {
  // O_NONBLOCK: should the file be swapped for a FIFO after the check, reading must not wait.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return tl::unexpected(errno);
  // Decided before anything is allocated: a sparse file claims any size without using the disk.
  // Room for the whole file and the read that finds its end; 64 KiB when the size is unknown.
  std::size_t capacity = 64 * 1024;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxSettingsFileSize) {
      return tl::unexpected(kTooLarge);
    }
    capacity = static_cast<std::size_t>(st.st_size) + 1;
  }
  // The size may be unknown (0 for files under /proc) or grow while the file is read (a log):
  // one byte past the limit tells a file that is too large from one that just fits.
  // From offset 0, where open leaves it, with no lseek: a FIFO swapped in would refuse one.
  Result<std::string> content = read_at_most(fd.get(), capacity, kMaxSettingsFileSize + 1);
  if (!content) return tl::unexpected(content.error().code);
  if (content->size() > kMaxSettingsFileSize) return tl::unexpected(kTooLarge);
  return std::move(*content);
}

std::string too_large_text(std::string_view name) {
  return "configuration file \"" + utf8_lossy(name) + "\" is larger than " +
         std::to_string(kMaxSettingsFileSize) + " bytes";
}

tl::unexpected<SettingsError> source_failure(std::string text) {
  return tl::unexpected(SettingsError{SourceFailure{std::move(text)}});
}

}  // namespace

tl::expected<std::string, int> process_current_directory() {
  std::unique_ptr<char, decltype(&::free)> path(::getcwd(nullptr, 0), &::free);
  if (!path) return tl::unexpected(errno);
  return std::string(path.get());
}

std::string system_error_text(int err) {
  return os_error_text(err) + " (os error " + std::to_string(err) + ")";
}

std::string relative_path(std::string_view directory, std::string_view file) {
  const auto from = components(directory);
  const auto to = components(file);
  std::size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) out += '/';
    out += part;
  };
  for (std::size_t i = common; i < from.size(); ++i) add("..");
  for (std::size_t i = common; i < to.size(); ++i) add(to[i]);
  return out;
}

std::optional<std::string> with_toml_extension(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  std::string out;
  if (!path.empty() && path.front() == '/') out += '/';
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    out += parts[i];
    out += '/';
  }
  const std::string_view last = parts.back();
  const std::size_t dot = last.rfind('.');
  out += (dot == std::string_view::npos || dot == 0) ? last : last.substr(0, dot);
  out += ".toml";
  return out;
}

SettingsResult<ConfigTable> read_file_source(std::string_view name, bool required,
                                             const CurrentDirectory& current_directory) {
  // Failures before the document is parsed only count for a required file.
  auto unusable = [&](std::string text) -> SettingsResult<ConfigTable> {
    if (!required) return ConfigTable{};
    return source_failure(std::move(text));
  };

  const auto directory = current_directory();
  if (!directory) return unusable(system_error_text(directory.error()));

  std::string candidate;
  if (!name.empty() && name.front() == '/') {
    candidate = std::string(name);
  } else {
    candidate = *directory;
    if (candidate.empty() || candidate.back() != '/') candidate += '/';
    candidate += name;
  }
  std::string path;
  if (is_regular_file(candidate)) {
    path = std::move(candidate);
  } else if (auto retry = with_toml_extension(candidate); retry && is_regular_file(*retry)) {
    path = std::move(*retry);
  } else {
    return unusable("configuration file \"" + utf8_lossy(name) + "\" not found");
  }
  const std::string origin = utf8_lossy(relative_path(*directory, path));

  auto content = read_whole_file(path);
  // A file this large is a mistake the operator must see, even as the optional file.
  if (!content && content.error() == kTooLarge) return source_failure(too_large_text(name));
  if (!content) return unusable(system_error_text(content.error()));
  if (!is_valid_utf8(*content)) return unusable("stream did not contain valid UTF-8");

  return read_toml_document(*content, origin);
}

}  // namespace quorvel::settings
