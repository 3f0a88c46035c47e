/*
 * Loads the settings by merging three sources in order: the optional system file, the required
 * file named by config, then the environment. Each time a source is added, rebuild reads every
 * source added so far again and sets each of their top-level entries into a fresh table with
 * set_at_path, so later sources override earlier ones and tables merge entry by entry. The merged
 * table is then read with read_settings. settings_step turns any failure into a line on stdout and
 * returns the default settings.
 */
#include "settings/loading.h"

#include <unistd.h>

#include <cstdio>

#include "core/ascii.h"
#include "core/utf8.h"

// The process environment, copied by load_settings entry by entry up to its null terminator.
extern char** environ;

namespace quorvel::settings {
namespace {

constexpr std::string_view kApplicationName = "quorvel";
constexpr std::string_view kEnvironmentOrigin = "the environment";

// Only file sources use name and required; the environment source ignores both.
struct Source {
  enum class Kind { kFile, kEnvironment } kind;
  std::string name;  // the file name exactly as given
  bool required = false;
};

// Any other character in a step, such as "!" in "a.b!", makes key_path_steps take the whole key as
// one step.
bool is_path_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '_' || c == '-';
}

bool is_table(const ConfigValue& value) { return value.is_table(); }

// Sets value under key (one step) of table, merging tables entry by entry. The recursion follows
// the depth of value, which a settings file bounds; environment values are plain texts.
void set_step(ConfigTable& table, std::string_view key, ConfigValue value) {
  auto* entries = std::get_if<ConfigTable>(&value.content);
  if (entries == nullptr) {
    table.insert_or_assign(std::string(key), std::move(value));
    return;
  }
  auto slot = table.find(key);
  if (slot == table.end()) slot = table.emplace(std::string(key), ConfigValue(ConfigTable{})).first;
  for (auto& [child_key, child] : *entries) {
    // A value that is not a table only gives way once an entry is set into it.
    if (!is_table(slot->second)) slot->second = ConfigValue(ConfigTable{});
    set_step(std::get<ConfigTable>(slot->second.content), child_key, std::move(child));
  }
}

SettingsResult<ConfigTable> read_source(const Source& source, const LoadInputs& inputs) {
  if (source.kind == Source::Kind::kEnvironment) return environment_entries(inputs.environment);
  return read_file_source(source.name, source.required, inputs.current_directory);
}

// Builds the merged table anew from every source, in order.
SettingsResult<ConfigTable> rebuild(const std::vector<Source>& sources, const LoadInputs& inputs) {
  ConfigTable merged;
  for (const Source& source : sources) {
    // The first failing source ends the rebuild, and its error is passed on unchanged.
    auto entries = read_source(source, inputs);
    if (!entries) return tl::unexpected(std::move(entries.error()));
    for (auto& [key, value] : *entries) set_at_path(merged, key, std::move(value));
  }
  return merged;
}

}  // namespace

// "systemctl.unit" gives ["systemctl", "unit"]; "a..b" gives ["a..b"] because of the empty step.
// The result is never empty, not even for "", which set_at_path relies on when it takes
// steps.back().
std::vector<std::string> key_path_steps(std::string_view key) {
  std::vector<std::string> steps;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = key.find('.', pos);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view name = key.substr(pos, end - pos);
    bool valid = !name.empty();
    for (char c : name) valid = valid && is_path_name_char(c);
    if (!valid) return {std::string(key)};
    steps.emplace_back(name);
    if (end == key.size()) return steps;
    pos = end + 1;
  }
}

void set_at_path(ConfigTable& table, std::string_view key, ConfigValue value) {
  const std::vector<std::string> steps = key_path_steps(key);
  ConfigTable* current = &table;
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    // try_emplace keeps an existing value, so a table already there is walked into rather than
    // cleared.
    auto [slot, inserted] = current->try_emplace(steps[i], ConfigTable{});
    if (!is_table(slot->second)) slot->second = ConfigValue(ConfigTable{});
    current = &std::get<ConfigTable>(slot->second.content);
  }
  set_step(*current, steps.back(), std::move(value));
}

// kEnvironmentPrefix is lower case, so lowering each character of the name matches it in any case.
// "PELMAROTIX_DEVICE=x" matches; "PELMAROTIXDEVICE=x" does not, since the character after the
// prefix must be "_".
bool is_settings_variable(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string_view name = entry.substr(0, equals);
  if (name.size() <= kEnvironmentPrefix.size()) return false;
  bool prefixed = name[kEnvironmentPrefix.size()] == '_';
  for (std::size_t i = 0; prefixed && i < kEnvironmentPrefix.size(); ++i) {
    prefixed = ascii_lower(name[i]) == kEnvironmentPrefix[i];
  }
  return prefixed;
}

SettingsResult<ConfigTable> environment_entries(std::span<const std::string> environment) {
  ConfigTable entries;
  const std::size_t prefix_length = kEnvironmentPrefix.size() + 1;
  for (const std::string& variable : environment) {
    if (!is_settings_variable(variable)) continue;
    const std::size_t equals = variable.find('=');
    const std::string_view name = std::string_view(variable).substr(0, equals);
    const std::string_view text = std::string_view(variable).substr(equals + 1);
    if (!is_valid_utf8(name) || !is_valid_utf8(text)) {
      return tl::unexpected(SettingsError{
          SourceFailure{"environment variable \"" + utf8_lossy(name) + "\" is not valid UTF-8"}});
    }
    std::string key;
    // Every "_" becomes a step separator: "PELMAROTIX_SYSTEMCTL_UNIT" becomes key
    // "systemctl.unit".
    for (char c : name.substr(prefix_length)) key += c == '_' ? '.' : ascii_lower(c);
    entries.insert_or_assign(std::move(key),
                             ConfigValue(std::string(text), std::string(kEnvironmentOrigin)));
  }
  return entries;
}

SettingsResult<Settings> load_settings_from(std::string_view config, const LoadInputs& inputs) {
  std::vector<Source> sources;
  ConfigTable merged;
  // merged changes only after a rebuild succeeds.
  auto add = [&](Source source) -> SettingsResult<void> {
    sources.push_back(std::move(source));
    auto table = rebuild(sources, inputs);
    if (!table) return tl::unexpected(std::move(table.error()));
    merged = std::move(*table);
    return {};
  };
  if (auto added = add({Source::Kind::kFile, inputs.system_file, false}); !added) {
    return tl::unexpected(std::move(added.error()));
  }
  if (auto added = add({Source::Kind::kFile, std::string(config), true}); !added) {
    return tl::unexpected(std::move(added.error()));
  }
  if (auto added = add({Source::Kind::kEnvironment, "", false}); !added) {
    return tl::unexpected(std::move(added.error()));
  }
  // read_settings starts from default_settings, so fields that no source sets keep their defaults.
  return read_settings(ConfigValue(std::move(merged)));
}

SettingsResult<Settings> load_settings(std::string_view config) {
  LoadInputs inputs;
  inputs.system_file = "/etc/" + std::string(kApplicationName) + "rc";
  inputs.current_directory = process_current_directory;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    inputs.environment.emplace_back(*entry);
  }
  return load_settings_from(config, inputs);
}

Settings settings_step(std::string_view config) {
  auto loaded = load_settings(config);
  if (loaded) return std::move(*loaded);
  // Nothing later depends on this line, so a failed write is not reported anywhere.
  const std::string line = settings_failure_line(loaded.error());
  // The failure is reported on stdout, and the run goes on with the defaults.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return default_settings();
}

}  // namespace quorvel::settings
