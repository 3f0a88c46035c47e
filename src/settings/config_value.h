#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace quorvel::settings {

class ConfigValue;

// The nil kind: a value with no content.
struct Nil {
  friend bool operator==(Nil, Nil) { return true; }
};

using ConfigArray = std::vector<ConfigValue>;
// Each key at most once; the sorted order is an accident of the container, not a promise.
using ConfigTable = std::map<std::string, ConfigValue, std::less<>>;

enum class ValueKind { kNil, kBoolean, kInteger, kFloat, kText, kArray, kTable };

// One value of the merged configuration: exactly one of seven kinds, plus where it came from.
// A value owns its whole subtree. Values may nest arbitrarily deep (an environment variable name
// can describe a path of thousands of steps), so destruction is iterative, not recursive.
class ConfigValue {
 public:
  // Alternatives in the order of ValueKind.
  using Content =
      std::variant<Nil, bool, std::int64_t, double, std::string, ConfigArray, ConfigTable>;

  ConfigValue() = default;
  // A value of one kind: Nil, bool, std::int64_t, double, std::string, ConfigArray or ConfigTable.
  template <class T>
  requires(std::is_same_v<T, Nil> || std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
           std::is_same_v<T, double> || std::is_same_v<T, std::string> ||
           std::is_same_v<T, ConfigArray> || std::is_same_v<T, ConfigTable>)
      ConfigValue(T value) {  // NOLINT: implicit on purpose
    content.emplace<T>(std::move(value));
  }
  template <class T>
  ConfigValue(T value, std::string where) : ConfigValue(std::move(value)) {
    origin = std::move(where);
  }
  ConfigValue(ConfigValue&&) noexcept = default;
  ConfigValue& operator=(ConfigValue&&) noexcept = default;
  // Copies recurse over the whole subtree; meant for shallow values in tests and small tables.
  ConfigValue(const ConfigValue&) = default;
  ConfigValue& operator=(const ConfigValue&) = default;
  ~ConfigValue();

  [[nodiscard]] ValueKind kind() const { return static_cast<ValueKind>(content.index()); }
  [[nodiscard]] bool is_table() const { return kind() == ValueKind::kTable; }

  friend bool operator==(const ConfigValue&, const ConfigValue&) = default;

  Content content;
  std::optional<std::string> origin;  // where the value came from, e.g. "the environment"
};

}  // namespace quorvel::settings
