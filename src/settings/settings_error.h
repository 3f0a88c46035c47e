#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "settings/config_value.h"

namespace quorvel::settings {

// The kind of a value that did not fit, with its content for the scalar kinds.
struct UnexpectedValue {
  ValueKind kind = ValueKind::kNil;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
  // A text that may be a secret (a value of the telegram settings, which hold the bot key): its
  // description names the kind alone, and the text is not kept.
  bool concealed = false;

  friend bool operator==(const UnexpectedValue&, const UnexpectedValue&) = default;
};

// A value did not have a usable kind. key_path grows as the error passes up through the readers.
struct TypeMismatch {
  UnexpectedValue unexpected;
  std::string expected;  // "a string" or "an integer"
  std::string key_path;
  std::optional<std::string> origin;
};

// A finished text; never gets a key path or an origin.
struct Message {
  std::string text;
};

// A source of the configuration could not be used; holds the finished text.
struct SourceFailure {
  std::string text;
};

// A settings file is not a valid TOML document.
struct ParseFailure {
  std::string cause;   // the TOML reader's description of the fault
  std::string origin;  // the file's origin text
};

struct SettingsError {
  std::variant<TypeMismatch, Message, SourceFailure, ParseFailure> detail;
};

// The text that follows "Failed to read settings: ".
[[nodiscard]] std::string settings_error_text(const SettingsError& error);

// The description of a value: "boolean `true`", "integer `-5`", "floating point `1.5`",
// "string \"x\"" ("string" when concealed), "unit value", "sequence" or "map".
[[nodiscard]] std::string unexpected_value_text(const UnexpectedValue& value);

// What a value is, for an error about it.
[[nodiscard]] UnexpectedValue describe_value(const ConfigValue& value);

// The shortest decimal digits that read back as value, written out without an exponent;
// "NaN", "inf" and "-inf" for the special values.
[[nodiscard]] std::string float_text(double value);

// The error with the text of its unexpected value concealed, for values that may hold a secret.
[[nodiscard]] SettingsError with_text_concealed(SettingsError error);
// The same for one description.
void conceal_text(UnexpectedValue& value);

// Reading the value of table key `key` failed: a type mismatch gets the key in front of its path.
[[nodiscard]] SettingsError with_key(SettingsError error, std::string_view key);
// Reading array element `index` failed: a type mismatch gets "[index]" in front of its path.
[[nodiscard]] SettingsError with_index(SettingsError error, std::size_t index);

}  // namespace quorvel::settings
