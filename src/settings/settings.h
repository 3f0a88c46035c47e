#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "settings/config_value.h"
#include "settings/settings_error.h"

namespace quorvel::settings {

struct Systemctl {
  std::string command;  // first argument of systemctl; empty means no restart is attempted
  std::string unit;     // second argument of systemctl
};

struct Telegram {
  std::string api_key;   // the bot key; empty means nothing is sent
  std::int64_t chat_id;  // signed Telegram chat id; 0 means nothing is sent
};

struct Settings {
  std::string device;       // device name exactly as the mount table writes it
  std::uint64_t threshold;  // alert when the available bytes are strictly below this
  Systemctl systemctl;
  Telegram telegram;
};

template <class T>
using SettingsResult = tl::expected<T, SettingsError>;

// The built-in defaults used when nothing else is configured or loading fails.
[[nodiscard]] Settings default_settings();

// Reads the records from a configuration value: a table by key (case-sensitive; unknown keys
// are skipped) or an array by position. read_settings takes a key missing from the table from
// default_settings(); read_systemctl and read_telegram require both of their keys. Errors:
// TypeMismatch (with the key path of the field that did not fit) or Message.
[[nodiscard]] SettingsResult<Settings> read_settings(ConfigValue value);
[[nodiscard]] SettingsResult<Systemctl> read_systemctl(ConfigValue value);
[[nodiscard]] SettingsResult<Telegram> read_telegram(ConfigValue value);

// A text, boolean, integer or float as text; TypeMismatch for nil, array and table.
[[nodiscard]] SettingsResult<std::string> value_to_text(const ConfigValue& value);
// An integer, boolean (1 or 0), float (rounded half away from zero, saturated, NaN gives 0) or
// text ("true"/"on"/"yes", "false"/"off"/"no" in any case, or a decimal integer with an optional
// sign); TypeMismatch for anything else.
[[nodiscard]] SettingsResult<std::int64_t> value_to_integer(const ConfigValue& value);

// Loads the settings from "/etc/quorvelrc" (optional), the file named by config (required) and
// the PELMAROTIX_* environment variables, each overriding the one before key by key. Reads the
// real environment and current directory; changes nothing. Never throws.
[[nodiscard]] SettingsResult<Settings> load_settings(std::string_view config);

// True when the environment entry "NAME=value" is one that load_settings reads: its name
// begins, in any letter case, with "pelmarotix_". An entry without "=" is never read.
[[nodiscard]] bool is_settings_variable(std::string_view entry);

// The line written when loading fails: "Failed to read settings: " + the error's text + "\n".
[[nodiscard]] std::string settings_failure_line(const SettingsError& error);

// Loads the settings; on failure writes settings_failure_line() to standard output and returns
// default_settings(). Never throws.
[[nodiscard]] Settings settings_step(std::string_view config);

}  // namespace quorvel::settings
