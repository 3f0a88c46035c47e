/*
 * Builds the text of settings errors and the details those errors carry. A reader that meets a
 * value of the wrong kind records it with describe_value. As the error passes up through the
 * readers, with_key and with_index put each key or index in front of the path, innermost first,
 * and with_text_concealed removes a text that may be secret. settings_error_text then renders the
 * error through TextOf, with one case for each variant alternative.
 */
#include "settings/settings_error.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "core/quoted_text.h"

namespace quorvel::settings {
namespace {

struct TextOf {
  std::string operator()(const TypeMismatch& e) const {
    // The key path and origin are added only when present, giving for example "invalid type:
    // integer `5`, expected a string for key `telegram.api_key`".
    std::string text =
        "invalid type: " + unexpected_value_text(e.unexpected) + ", expected " + e.expected;
    if (!e.key_path.empty()) text += " for key `" + e.key_path + "`";
    if (e.origin) text += " in " + *e.origin;
    return text;
  }
  std::string operator()(const Message& e) const { return e.text; }
  std::string operator()(const SourceFailure& e) const { return e.text; }
  std::string operator()(const ParseFailure& e) const { return e.cause + " in " + e.origin; }
};

}  // namespace

std::string settings_error_text(const SettingsError& error) {
  return std::visit(TextOf{}, error.detail);
}

std::string unexpected_value_text(const UnexpectedValue& value) {
  switch (value.kind) {
    case ValueKind::kBoolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case ValueKind::kInteger:
      return "integer `" + std::to_string(value.integer) + "`";
    case ValueKind::kFloat:
      return "floating point `" + float_text(value.real) + "`";
    case ValueKind::kText:
      return value.concealed ? "string" : "string " + quoted_text(value.text);
    case ValueKind::kNil:
      return "unit value";
    case ValueKind::kArray:
      return "sequence";
    case ValueKind::kTable:
      return "map";
  }
  // Reached only when kind holds a value outside the listed enumerators.
  return "unit value";
}

UnexpectedValue describe_value(const ConfigValue& value) {
  UnexpectedValue result;
  result.kind = value.kind();
  // Only the alternative that content actually holds is copied; every other field keeps its
  // default, so equal inputs give equal descriptions.
  if (const bool* b = std::get_if<bool>(&value.content)) result.boolean = *b;
  if (const auto* i = std::get_if<std::int64_t>(&value.content)) result.integer = *i;
  if (const double* d = std::get_if<double>(&value.content)) result.real = *d;
  if (const auto* s = std::get_if<std::string>(&value.content)) result.text = *s;
  return result;
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+20", then written out in full.
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";  // cannot happen: the buffer holds any double
  const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  // Scientific to_chars always writes an 'e' followed by a sign, as in "1.5e+00". from_chars does
  // not accept a leading '+', so that sign is skipped.
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);

  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The value is 0.digits times ten to the power of point.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

void conceal_text(UnexpectedValue& value) {
  if (value.kind != ValueKind::kText) return;
  // With concealed set, unexpected_value_text prints only "string". Clearing the text keeps the
  // value out of the error and its comparisons. Kinds other than text are left unchanged.
  value.concealed = true;
  value.text.clear();
}

SettingsError with_text_concealed(SettingsError error) {
  if (auto* mismatch = std::get_if<TypeMismatch>(&error.detail)) conceal_text(mismatch->unexpected);
  return error;
}

SettingsError with_key(SettingsError error, std::string_view key) {
  if (auto* mismatch = std::get_if<TypeMismatch>(&error.detail)) {
    std::string& path = mismatch->key_path;
    // The new key becomes the outermost piece: "b" gives "a.b", while "[2]" gives "a[2]", with no
    // dot before a bracket.
    if (path.empty()) {
      path = std::string(key);
    } else if (path.front() == '[') {
      path = std::string(key) + path;
    } else {
      path = std::string(key) + "." + path;
    }
  }
  return error;
}

SettingsError with_index(SettingsError error, std::size_t index) {
  if (auto* mismatch = std::get_if<TypeMismatch>(&error.detail)) {
    // Appended piece by piece: GCC 12 misreads a literal plus a temporary string as an overlapping
    // copy (-Wrestrict).
    std::string prefixed = "[";
    // An empty path gives "[3]" for index 3; a later with_key("x") then makes it "x[3]".
    prefixed += std::to_string(index);
    prefixed += ']';
    prefixed += mismatch->key_path;
    mismatch->key_path = std::move(prefixed);
  }
  return error;
}

}  // namespace quorvel::settings
