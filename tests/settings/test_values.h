/*
 * Builders of ConfigValue for tests: each wraps one scalar, array or table in a fresh value, and
 * only text() and table() also set an origin, which the other builders leave as a
 * default-constructed ConfigValue has it.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "settings/config_value.h"

namespace quorvel::settings::testing_values {

inline ConfigValue text(std::string s, std::optional<std::string> origin = std::nullopt) {
  ConfigValue value(std::move(s));
  value.origin = std::move(origin);
  return value;
}
inline ConfigValue integer(std::int64_t n) { return ConfigValue(n); }
inline ConfigValue real(double d) { return ConfigValue(d); }
inline ConfigValue boolean(bool b) { return ConfigValue(b); }
inline ConfigValue nil() { return ConfigValue(Nil{}); }
inline ConfigValue array(std::initializer_list<ConfigValue> elements) {
  ConfigValue value;
  // emplace replaces the default content with a ConfigArray built from copies of the list's
  // elements, which are const and so cannot be moved.
  value.content.emplace<ConfigArray>(elements);
  return value;
}
inline ConfigValue table(std::initializer_list<std::pair<const std::string, ConfigValue>> entries,
                         std::optional<std::string> origin = std::nullopt) {
  ConfigValue value;
  value.content.emplace<ConfigTable>(entries);
  value.origin = std::move(origin);
  return value;
}

}  // namespace quorvel::settings::testing_values
