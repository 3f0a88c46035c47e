#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/file_source.h"
#include "settings/settings.h"

namespace quorvel::settings {

// The prefix word of the environment variables that carry settings.
inline constexpr std::string_view kEnvironmentPrefix = "pelmarotix";

// What the loading reads from the system, passed in so that it can be anything in tests.
struct LoadInputs {
  std::string system_file;               // the optional file read first, "/etc/quorvelrc"
  CurrentDirectory current_directory;    // asked each time a file is looked up
  std::vector<std::string> environment;  // "NAME=value" entries in the environment's order
};

// The loading with its system inputs given: the optional system file, the required file named
// by config, then the environment; the merged table is rebuilt from every source added so far
// after each addition, and read with read_settings. Returns the first error met.
[[nodiscard]] SettingsResult<Settings> load_settings_from(std::string_view config,
                                                          const LoadInputs& inputs);

// The steps of key: names of ASCII letters, digits, blanks, "_" and "-" joined by "."; a key
// that is not such a path is one step, taken whole.
[[nodiscard]] std::vector<std::string> key_path_steps(std::string_view key);

// Sets value into table at the path that key names. Steps before the last lead into tables
// (missing ones created, other values replaced by empty tables). At the last step a table
// merges entry by entry into what is there, to any depth; any other value replaces it.
void set_at_path(ConfigTable& table, std::string_view key, ConfigValue value);

// The entries of the environment: variables whose name begins, in any letter case, with the
// prefix word and "_"; the key is the rest of the name with "_" turned into "." and lower-cased,
// the value the variable's text with the origin "the environment"; a later variable wins.
// A variable with the prefix whose name or value is not valid UTF-8 fails with SourceFailure
// "environment variable \"NAME\" is not valid UTF-8"; one without the prefix is never looked at.
[[nodiscard]] SettingsResult<ConfigTable> environment_entries(
    std::span<const std::string> environment);

}  // namespace quorvel::settings
