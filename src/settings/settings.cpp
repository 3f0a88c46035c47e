#include "settings/settings.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "core/ascii.h"

namespace quorvel::settings {
namespace {

template <class T>
tl::unexpected<SettingsError> fail(T detail) {
  return tl::unexpected(SettingsError{std::move(detail)});
}

tl::unexpected<SettingsError> type_mismatch(const ConfigValue& value, std::string expected) {
  return fail(TypeMismatch{.unexpected = describe_value(value),
                           .expected = std::move(expected),
                           .key_path = "",
                           .origin = value.origin});
}

template <class Record>
struct Field {
  std::string_view key;
  SettingsResult<void> (*read)(ConfigValue value, Record& record);
};

template <class Record, std::size_t N>
struct RecordKind {
  std::string_view kind_text;  // the record in error texts: "struct Settings"
  std::string_view array_text;
  std::array<Field<Record>, N> fields;  // in position order
  bool missing_fields_take_defaults;
  // The record holds the bot key: no error about it or its fields quotes a text value, since
  // a misplaced key (in chat_id, or as the whole record) would otherwise be printed.
  bool conceals_texts;
};

// Reads a record by key from a table or by position from an array.
template <class Record, std::size_t N>
SettingsResult<Record> read_record(ConfigValue value, const RecordKind<Record, N>& kind,
                                   Record record) {
  if (auto* table = std::get_if<ConfigTable>(&value.content)) {
    std::array<bool, N> seen{};
    for (auto& [key, child] : *table) {
      std::size_t i = 0;
      while (i < N && kind.fields[i].key != key) ++i;
      if (i == N) continue;
      if (seen[i]) return fail(Message{"duplicate field `" + key + "`"});
      auto read = kind.fields[i].read(std::move(child), record);
      if (!read) {
        SettingsError error = with_key(std::move(read.error()), key);
        if (kind.conceals_texts) error = with_text_concealed(std::move(error));
        return tl::unexpected(std::move(error));
      }
      seen[i] = true;
    }
    if (!kind.missing_fields_take_defaults) {
      for (std::size_t i = 0; i < N; ++i) {
        if (!seen[i])
          return fail(Message{"missing field `" + std::string(kind.fields[i].key) + "`"});
      }
    }
    return record;
  }
  if (auto* array = std::get_if<ConfigArray>(&value.content)) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= array->size()) {
        return fail(Message{"invalid length " + std::to_string(array->size()) + ", expected " +
                            std::string(kind.array_text)});
      }
      auto read = kind.fields[i].read(std::move((*array)[i]), record);
      if (!read) {
        SettingsError error = with_index(std::move(read.error()), i);
        if (kind.conceals_texts) error = with_text_concealed(std::move(error));
        return tl::unexpected(std::move(error));
      }
    }
    return record;
  }
  UnexpectedValue unexpected = describe_value(value);
  if (kind.conceals_texts) conceal_text(unexpected);
  return fail(Message{"invalid type: " + unexpected_value_text(unexpected) + ", expected " +
                      std::string(kind.kind_text)});
}

template <class T, class Store>
SettingsResult<void> store(SettingsResult<T> read, Store store_it) {
  if (!read) return tl::unexpected(std::move(read.error()));
  store_it(std::move(*read));
  return {};
}

const RecordKind<Systemctl, 2> kSystemctlKind{
    .kind_text = "struct Systemctl",
    .array_text = "struct Systemctl with 2 elements",
    .fields = {{
        {"command",
         [](ConfigValue v, Systemctl& r) {
           return store(value_to_text(v), [&](std::string t) { r.command = std::move(t); });
         }},
        {"unit",
         [](ConfigValue v, Systemctl& r) {
           return store(value_to_text(v), [&](std::string t) { r.unit = std::move(t); });
         }},
    }},
    .missing_fields_take_defaults = false,
    .conceals_texts = false,
};

const RecordKind<Telegram, 2> kTelegramKind{
    .kind_text = "struct Telegram",
    .array_text = "struct Telegram with 2 elements",
    .fields = {{
        {"api_key",
         [](ConfigValue v, Telegram& r) {
           return store(value_to_text(v), [&](std::string t) { r.api_key = std::move(t); });
         }},
        // Telegram chat ids are signed and wider than 32 bits (supergroups look like
        // -1001234567890), so the integer is kept whole.
        {"chat_id",
         [](ConfigValue v, Telegram& r) {
           return store(value_to_integer(v), [&](std::int64_t n) { r.chat_id = n; });
         }},
    }},
    .missing_fields_take_defaults = false,
    .conceals_texts = true,
};

const RecordKind<Settings, 4> kSettingsKind{
    .kind_text = "struct Settings",
    .array_text = "struct Settings with 4 elements",
    .fields = {{
        {"device",
         [](ConfigValue v, Settings& r) {
           return store(value_to_text(v), [&](std::string t) { r.device = std::move(t); });
         }},
        // A negative count wraps to a huge threshold on purpose: the 64 bits are kept as they are.
        {"threshold",
         [](ConfigValue v, Settings& r) {
           return store(value_to_integer(v),
                        [&](std::int64_t n) { r.threshold = static_cast<std::uint64_t>(n); });
         }},
        {"systemctl",
         [](ConfigValue v, Settings& r) {
           return store(read_systemctl(std::move(v)),
                        [&](Systemctl s) { r.systemctl = std::move(s); });
         }},
        {"telegram",
         [](ConfigValue v, Settings& r) {
           return store(read_telegram(std::move(v)),
                        [&](Telegram t) { r.telegram = std::move(t); });
         }},
    }},
    .missing_fields_take_defaults = true,
    .conceals_texts = false,
};

// The text rule: a boolean word in any case, or an optionally signed run of decimal digits.
std::optional<std::int64_t> integer_from_text(std::string_view text) {
  std::string lower;
  for (char c : text) lower += ascii_lower(c);
  if (lower == "true" || lower == "on" || lower == "yes") return 1;
  if (lower == "false" || lower == "off" || lower == "no") return 0;

  std::size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  if (pos == text.size()) return std::nullopt;
  // Accumulate as a negative number so that the lowest value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

// Rounds halves away from zero and saturates at the ends of the range. Written out instead of
// std::round, the one function the check would otherwise take from libm.
std::int64_t integer_from_float(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is the first double above the range; -2^63 is the lowest value and exact.
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  // The conversion truncates toward zero. From 2^52 on every double is whole; below it the
  // difference between the value and its truncation is exact.
  const auto whole = static_cast<std::int64_t>(value);
  if (value >= 0x1p52 || value <= -0x1p52) return whole;
  const double rest = value - static_cast<double>(whole);
  if (rest >= 0.5) return whole + 1;
  if (rest <= -0.5) return whole - 1;
  return whole;
}

}  // namespace

Settings default_settings() {
  return Settings{
      .device = "/dev/sde",
      .threshold = 104857600,
      .systemctl = Systemctl{.command = "restart", .unit = "quorvel"},
      .telegram = Telegram{.api_key = "", .chat_id = 0},
  };
}

SettingsResult<Settings> read_settings(ConfigValue value) {
  return read_record(std::move(value), kSettingsKind, default_settings());
}

SettingsResult<Systemctl> read_systemctl(ConfigValue value) {
  return read_record(std::move(value), kSystemctlKind, Systemctl{});
}

SettingsResult<Telegram> read_telegram(ConfigValue value) {
  return read_record(std::move(value), kTelegramKind, Telegram{.api_key = "", .chat_id = 0});
}

SettingsResult<std::string> value_to_text(const ConfigValue& value) {
  switch (value.kind()) {
    case ValueKind::kText:
      return std::get<std::string>(value.content);
    case ValueKind::kBoolean:
      return std::string(std::get<bool>(value.content) ? "true" : "false");
    case ValueKind::kInteger:
      return std::to_string(std::get<std::int64_t>(value.content));
    case ValueKind::kFloat:
      return float_text(std::get<double>(value.content));
    case ValueKind::kNil:
    case ValueKind::kArray:
    case ValueKind::kTable:
      break;
  }
  return type_mismatch(value, "a string");
}

SettingsResult<std::int64_t> value_to_integer(const ConfigValue& value) {
  switch (value.kind()) {
    case ValueKind::kInteger:
      return std::get<std::int64_t>(value.content);
    case ValueKind::kBoolean:
      return std::get<bool>(value.content) ? 1 : 0;
    case ValueKind::kFloat:
      return integer_from_float(std::get<double>(value.content));
    case ValueKind::kText:
      if (auto n = integer_from_text(std::get<std::string>(value.content))) return *n;
      break;
    case ValueKind::kNil:
    case ValueKind::kArray:
    case ValueKind::kTable:
      break;
  }
  return type_mismatch(value, "an integer");
}

std::string settings_failure_line(const SettingsError& error) {
  return "Failed to read settings: " + settings_error_text(error) + "\n";
}

}  // namespace quorvel::settings
