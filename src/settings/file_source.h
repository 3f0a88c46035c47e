#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "settings/settings.h"

namespace quorvel::settings {

// Answers the current directory, or the errno value of the failure.
using CurrentDirectory = std::function<tl::expected<std::string, int>()>;

// The current directory of the process, by getcwd(3).
[[nodiscard]] tl::expected<std::string, int> process_current_directory();

// file relative to directory (both absolute): the components that both begin with are dropped,
// each remaining component of directory becomes "..", the rest of file follows, joined by "/".
// Empty components and "." are ignored; ".." is kept as written.
[[nodiscard]] std::string relative_path(std::string_view directory, std::string_view file);

// path with the extension of its last component set to "toml": an extension (after the last
// "." that is not the first character) is replaced, otherwise ".toml" is appended. Nothing for
// "/" or a path that ends in "..".
[[nodiscard]] std::optional<std::string> with_toml_extension(std::string_view path);

// The largest settings file that is read, in bytes. A complete one is under 1 KiB; anything
// near this is a mistake (a log file named by accident) that must not stop the run.
inline constexpr std::size_t kMaxSettingsFileSize = 1024 * 1024;

// Finds the settings file called name (relative to the current directory unless it begins with
// "/"; when that is no regular file, the same with the extension "toml"), reads it whole and
// parses it as TOML. Returns its top-level entries, every value carrying the file's path
// relative to the current directory as its origin.
// Errors for a required file: SourceFailure "configuration file \"<name>\" not found", the
// system's error text ("Permission denied (os error 13)"), "stream did not contain valid UTF-8";
// for any file: SourceFailure "configuration file \"<name>\" is larger than 1048576 bytes"
// (kMaxSettingsFileSize, decided before the content is allocated and never reading more than one
// byte past it), ParseFailure. An optional file that cannot be found or read gives no entries.
[[nodiscard]] SettingsResult<ConfigTable> read_file_source(
    std::string_view name, bool required, const CurrentDirectory& current_directory);

// "<strerror text> (os error <err>)".
[[nodiscard]] std::string system_error_text(int err);

}  // namespace quorvel::settings
