/*
 * Checks how read_settings, read_telegram and the value converters turn a ConfigValue tree, built
 * with the testing_values helpers, into Settings, and what error text each failure produces. Some
 * helper calls take an origin string, which the error text appends after "in". Success cases
 * compare whole records through same. Failure cases compare the full string from
 * settings_error_text, so wording, key paths, quoting and concealment are all fixed here. Telegram
 * records get their own cases because their text values must never appear in an error.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "test_values.h"

namespace quorvel::settings {
namespace {

using namespace testing_values;

// On success this returns a fixed marker instead of calling error(), so it can be streamed after
// any ASSERT_TRUE and compared in EXPECT_EQ against expected error texts.
std::string error_of(const SettingsResult<Settings>& result) {
  return result ? "(no error)" : settings_error_text(result.error());
}

// Compares the device and threshold members plus both leaves of the systemctl and telegram
// records, which are all the values the tests set.
bool same(const Settings& a, const Settings& b) {
  return a.device == b.device && a.threshold == b.threshold &&
         a.systemctl.command == b.systemctl.command && a.systemctl.unit == b.systemctl.unit &&
         a.telegram.api_key == b.telegram.api_key && a.telegram.chat_id == b.telegram.chat_id;
}

TEST(Records, MissingTopLevelKeysTakeTheirDefaults) {
  // An empty table reads successfully and yields exactly default_settings().
  auto empty = read_settings(table({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(same(*empty, default_settings()));

  // Keys match exactly; unknown keys are skipped whatever they hold.
  auto partial = read_settings(table({{"device", text("/dev/sdb")},
                                      {"Device", text("/dev/sdz")},
                                      {"extra", table({{"x", array({nil()})}})},
                                      {"other", array({table({})})}}));
  // Unknown keys such as "extra" and "other" are skipped even though they hold nested arrays,
  // tables and nil.
  ASSERT_TRUE(partial);
  // Only device changes; "Device" is a different key, so "/dev/sdz" is never used.
  Settings expected = default_settings();
  expected.device = "/dev/sdb";
  EXPECT_TRUE(same(*partial, expected));

  auto cased = read_settings(table({{"Device", text("/dev/sdz")}}));
  ASSERT_TRUE(cased);
  // The default device is "/dev/sde", so this shows the capitalised key was ignored.
  EXPECT_EQ(cased->device, "/dev/sde");
}

TEST(Records, FullTableAndArrayForms) {
  // The systemctl array has three elements and its third is dropped, so arrays may be longer than
  // the record. The short array error cases show they may not be shorter.
  auto full = read_settings(table({
      {"device", text("/dev/md0")},
      {"threshold", integer(5)},
      {"systemctl", array({text("stop"), text("x"), text("ignored")})},
      {"telegram", table({{"api_key", text("k")}, {"chat_id", integer(-1001234567890)}})},
  }));
  ASSERT_TRUE(full) << error_of(full);
  EXPECT_TRUE(same(*full, Settings{"/dev/md0", 5, {"stop", "x"}, {"k", -1001234567890}}));

  // A whole Settings can be given positionally as device, threshold, systemctl and telegram.
  // Nested records inside it may use either the table form or the array form.
  auto as_array = read_settings(
      array({text("d"), integer(7), table({{"command", text("c")}, {"unit", text("u")}}),
             array({text("k"), integer(9)})}));
  ASSERT_TRUE(as_array) << error_of(as_array);
  EXPECT_TRUE(same(*as_array, Settings{"d", 7, {"c", "u"}, {"k", 9}}));
}

// Threshold lands in a std::uint64_t, and these cases fix how each kind of value reaches it.
TEST(Records, NumbersAreKeptWithoutRangeChecks) {
  struct Case {
    ConfigValue threshold;
    std::uint64_t expected;
  };
  // integer(-1) wraps to 18446744073709551615, which is 2^64-1. real(2.5) rounds away from zero to
  // 3. real(1e30) saturates at the int64 maximum before becoming unsigned. NaN gives 0. Texts
  // accept yes/off words in any case, a leading "+" and leading zeros.
  const Case cases[] = {
      {integer(-1), 18446744073709551615u},
      {real(2.5), 3},
      {real(1e30), 9223372036854775807u},
      {real(NAN), 0},
      {text("YES"), 1},
      {text("off"), 0},
      {text("+42"), 42},
      {text("007"), 7},
  };
  for (const Case& c : cases) {
    // The cases have no names, so each failure is labelled with its expected number.
    SCOPED_TRACE(testing::PrintToString(c.expected));
    auto read = read_settings(table({{"threshold", c.threshold}}));
    ASSERT_TRUE(read) << error_of(read);
    EXPECT_EQ(read->threshold, c.expected);
  }

  // Chat ids are signed and wider than 32 bits; they are kept whole.
  for (std::int64_t id : {std::int64_t{4294967296}, std::int64_t{4294967297}, std::int64_t{-1},
                          std::int64_t{-1001234567890}, std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(id);
    // read_telegram is called directly. Ids past 2^32 and the int64 minimum must round-trip
    // unchanged.
    auto read = read_telegram(table({{"api_key", text("k")}, {"chat_id", integer(id)}}));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->chat_id, id);
  }
  // A chat id given as text is parsed with the same integer rules, keeping the full signed 64-bit
  // value.
  auto from_text =
      read_telegram(table({{"api_key", text("k")}, {"chat_id", text("-1001234567890")}}));
  ASSERT_TRUE(from_text);
  EXPECT_EQ(from_text->chat_id, -1001234567890);
}

TEST(Records, ErrorTexts) {
  // Used as an origin, so "in the environment" is appended to the error.
  const std::optional<std::string> env = "the environment";
  struct Case {
    const char* name;
    ConfigValue root;
    std::string expected;
  };
  // Type errors read "invalid type: <kind>, expected <what> for key `<path>` in <origin>", and the
  // key and origin parts are left out when absent. Key paths join keys with "." and write array
  // positions as "[n]". A key that follows an index is appended with no dot, as in "[2]command".
  // Fields are checked in record order, so an empty systemctl reports `command`. A bad value is
  // reported before a missing field. Missing-field errors carry no path, and record-level
  // mismatches such as "systemctl as text" drop their origin.
  const Case cases[] = {
      {"text threshold from the environment", table({{"threshold", text("ten", env)}}),
       "invalid type: string \"ten\", expected an integer for key `threshold` in the environment"},
      {"partial systemctl", table({{"systemctl", table({{"command", text("c")}})}}),
       "missing field `unit`"},
      {"empty systemctl", table({{"systemctl", table({})}}), "missing field `command`"},
      {"empty telegram", table({{"telegram", table({{"chat", table({})}})}}),
       "missing field `api_key`"},
      {"telegram without chat_id", table({{"telegram", table({{"api_key", text("k")}})}}),
       "missing field `chat_id`"},
      {"value error before missing field", table({{"systemctl", table({{"command", array({})}})}}),
       "invalid type: sequence, expected a string for key `systemctl.command`"},
      {"origin of the bad value",
       table({{"systemctl", table({{"command", table({}, "a.toml")}, {"unit", text("u")}})}}),
       "invalid type: map, expected a string for key `systemctl.command` in a.toml"},
      {"short array", table({{"systemctl", array({text("stop")})}}),
       "invalid length 1, expected struct Systemctl with 2 elements"},
      {"empty array", table({{"telegram", array({})}}),
       "invalid length 0, expected struct Telegram with 2 elements"},
      {"array element", table({{"telegram", array({text("k"), text("abc")})}}),
       "invalid type: string, expected an integer for key `telegram[1]`"},
      {"table element", table({{"systemctl", array({table({}), text("u")})}}),
       "invalid type: map, expected a string for key `systemctl[0]`"},
      {"systemctl as text", table({{"systemctl", text("restart", "b.toml")}}),
       "invalid type: string \"restart\", expected struct Systemctl"},
      {"telegram as integer", table({{"telegram", integer(5)}}),
       "invalid type: integer `5`, expected struct Telegram"},
      {"telegram as boolean", table({{"telegram", boolean(true)}}),
       "invalid type: boolean `true`, expected struct Telegram"},
      {"systemctl as float", table({{"systemctl", real(2.0)}}),
       "invalid type: floating point `2`, expected struct Systemctl"},
      {"device as nil", table({{"device", nil()}}),
       "invalid type: unit value, expected a string for key `device`"},
      {"threshold as array", table({{"threshold", array({integer(1)})}}),
       "invalid type: sequence, expected an integer for key `threshold`"},
      {"threshold as table", table({{"threshold", table({})}}),
       "invalid type: map, expected an integer for key `threshold`"},
      {"settings as boolean", boolean(false),
       "invalid type: boolean `false`, expected struct Settings"},
      {"settings array too short", array({text("d"), integer(1), array({text("a"), text("b")})}),
       "invalid length 3, expected struct Settings with 4 elements"},
      {"index in front of an index", array({text("d"), integer(1), array({nil(), text("u")})}),
       "invalid type: unit value, expected a string for key `[2][0]`"},
      {"index in front of a key", array({text("d"), integer(1), table({{"command", nil()}})}),
       "invalid type: unit value, expected a string for key `[2]command`"},
  };
  // The case name labels failures, since many expected texts look alike.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(read_settings(c.root)), c.expected);
  }
}

// The telegram settings hold the bot key, and a key in the wrong place (the chat id, or the whole
// record) must not be printed: their errors name a text's kind but never its content. Other
// records still quote it.
TEST(Records, TelegramErrorsNeverQuoteTexts) {
  // Stands for a bot key. Only the threshold case below may ever show it in an error text.
  const std::string key = "7777777:SWEEP-bot-key";
  struct Case {
    const char* name;
    ConfigValue root;
    std::string expected;
  };
  // Concealment holds for every route into telegram: a record value, a chat_id field, the array
  // form, and position 3 of a root array. Non-text values such as 1.5 still show their content.
  // Other records keep quoting their texts.
  const Case cases[] = {
      {"key as chat_id",
       table({{"telegram", table({{"api_key", integer(1)}, {"chat_id", text(key, "t.toml")}})}}),
       "invalid type: string, expected an integer for key `telegram.chat_id` in t.toml"},
      {"key as the record", table({{"telegram", text(key, "the environment")}}),
       "invalid type: string, expected struct Telegram"},
      {"key second in the array form", table({{"telegram", array({integer(1), text(key)})}}),
       "invalid type: string, expected an integer for key `telegram[1]`"},
      {"settings array holding the key as the record",
       array({text("d"), integer(1), array({text("a"), text("b")}), text(key)}),
       "invalid type: string, expected struct Telegram"},
      {"settings array holding the key as chat_id",
       array({text("d"), integer(1), array({text("a"), text("b")}), array({text("k"), text(key)})}),
       "invalid type: string, expected an integer for key `[3][1]`"},
      {"other kinds keep their content", table({{"telegram", real(1.5)}}),
       "invalid type: floating point `1.5`, expected struct Telegram"},
      {"systemctl still quotes its texts", table({{"systemctl", text("restart")}}),
       "invalid type: string \"restart\", expected struct Systemctl"},
      {"threshold still quotes its texts", table({{"threshold", text(key)}}),
       "invalid type: string \"" + key + "\", expected an integer for key `threshold`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(read_settings(c.root)), c.expected);
  }

  // The reader of the record itself conceals as well, and keeps no copy of the text.
  auto direct = read_telegram(text(key));
  ASSERT_FALSE(direct);
  EXPECT_EQ(settings_error_text(direct.error()), "invalid type: string, expected struct Telegram");
  auto field = read_telegram(table({{"api_key", text("k")}, {"chat_id", text(key)}}));
  ASSERT_FALSE(field);
  // The error's detail must be a TypeMismatch; the checks below look inside it.
  const auto* mismatch = std::get_if<TypeMismatch>(&field.error().detail);
  ASSERT_NE(mismatch, nullptr);
  // Both checks together show the error object itself holds no copy of the key, beyond the printed
  // text leaving it out.
  EXPECT_TRUE(mismatch->unexpected.concealed);
  EXPECT_EQ(mismatch->unexpected.text, "");
}

TEST(ValueConversion, ToText) {
  struct Case {
    ConfigValue value;
    std::string expected;
  };
  // Floats print in full decimal with no exponent and with the shortest digits that round-trip. So
  // 1e20 prints 21 digits, 1e-7 prints "0.0000001", and the largest double prints
  // 17976931348623157 followed by 292 zeros. The smallest subnormal prints "0.", then 323 zeros,
  // then 5. Integral floats drop ".0", -0.0 keeps its sign, and NaN and the infinities use fixed
  // words.
  const Case cases[] = {
      {text(""), ""},
      {text("x y"), "x y"},
      {boolean(true), "true"},
      {boolean(false), "false"},
      {integer(5), "5"},
      {integer(-5), "-5"},
      {integer(0), "0"},
      {integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {real(1.5), "1.5"},
      {real(2.0), "2"},
      {real(1e20), "100000000000000000000"},
      {real(1e-7), "0.0000001"},
      {real(0.1), "0.1"},
      {real(-123456.789), "-123456.789"},
      {real(1.7976931348623157e308), "17976931348623157" + std::string(292, '0')},
      {real(5e-324), "0." + std::string(323, '0') + "5"},
      {real(0.0), "0"},
      {real(-0.0), "-0"},
      {real(NAN), "NaN"},
      {real(INFINITY), "inf"},
      {real(-INFINITY), "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Every kind listed here converts; nil, arrays and tables fail, as tested further on.
    auto converted = value_to_text(c.value);
    ASSERT_TRUE(converted);
    EXPECT_EQ(*converted, c.expected);
  }
}

TEST(ValueConversion, ToInteger) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    ConfigValue value;
    std::optional<std::int64_t> expected;
  };
  // Floats round half away from zero, so 2.5 gives 3, -2.5 gives -3 and -0.5 gives -1. The largest
  // double below 0.5 must give 0, although adding 0.5 to it rounds to exactly 1.0 in double.
  // 2^52-0.5 rounds to 2^52. Values at or past ±2^63 and the infinities saturate, while
  // 9223372036854774784, the largest double below 2^63, is kept exactly. Texts allow one optional
  // sign, ASCII digits and any number of leading zeros within int64 range. Boolean words are
  // matched in any case. Everything else is rejected.
  const Case cases[] = {
      {integer(-7), -7},
      {boolean(true), 1},
      {boolean(false), 0},
      {real(2.5), 3},
      {real(-2.5), -3},
      {real(2.4999999999999996), 2},
      {real(-0.5), -1},
      {real(0.49999999999999994), 0},
      {real(-0.49999999999999994), 0},
      {real(4503599627370495.5), 4503599627370496},
      {real(-4503599627370495.5), -4503599627370496},
      {real(4503599627370497.0), 4503599627370497},
      {real(1e30), kMax},
      {real(-1e30), kMin},
      {real(9223372036854775808.0), kMax},
      {real(-9223372036854775808.0), kMin},
      {real(9223372036854774784.0), 9223372036854774784},
      {real(INFINITY), kMax},
      {real(-INFINITY), kMin},
      {real(NAN), 0},
      {text("true"), 1},
      {text("Yes"), 1},
      {text("ON"), 1},
      {text("OFF"), 0},
      {text("no"), 0},
      {text("False"), 0},
      {text("+42"), 42},
      {text("-0"), 0},
      {text("007"), 7},
      {text("9223372036854775807"), kMax},
      {text("-9223372036854775808"), kMin},
      {text("9223372036854775808"), std::nullopt},
      {text("-9223372036854775809"), std::nullopt},
      {text("00000000000000000000000000042"), 42},
      {text(" 5"), std::nullopt},
      {text("5 "), std::nullopt},
      {text("1_000"), std::nullopt},
      {text("0x10"), std::nullopt},
      {text("1e3"), std::nullopt},
      {text("1.0"), std::nullopt},
      {text("-"), std::nullopt},
      {text("+"), std::nullopt},
      {text("+-5"), std::nullopt},
      {text("--5"), std::nullopt},
      {text(""), std::nullopt},
      {text("y"), std::nullopt},
      {text("\xEF\xBC\x95"), std::nullopt},  // a full-width digit
  };
  for (const Case& c : cases) {
    // The variant index plus, for texts, the raw content identifies the case on failure.
    SCOPED_TRACE(testing::PrintToString(c.value.content.index()) + " " +
                 (c.value.kind() == ValueKind::kText ? std::get<std::string>(c.value.content)
                                                     : std::string()));
    auto converted = value_to_integer(c.value);
    // A nullopt expectation means the conversion must fail.
    if (c.expected) {
      ASSERT_TRUE(converted) << settings_error_text(converted.error());
      EXPECT_EQ(*converted, *c.expected);
    } else {
      ASSERT_FALSE(converted);
      // A failed text conversion must be a TypeMismatch expecting "an integer". Its key path is
      // empty because the converter is given no key context.
      ASSERT_TRUE(std::holds_alternative<TypeMismatch>(converted.error().detail));
      const auto& mismatch = std::get<TypeMismatch>(converted.error().detail);
      EXPECT_EQ(mismatch.expected, "an integer");
      EXPECT_EQ(mismatch.key_path, "");
      // The text is shown as given, not lower-cased.
      EXPECT_EQ(mismatch.unexpected.text, std::get<std::string>(c.value.content));
    }
  }
}

// Both converters reject nil, arrays and tables with the same kind words. Any origin is appended
// after "in", and there is no key part.
TEST(ValueConversion, MismatchCarriesKindAndOrigin) {
  struct Case {
    ConfigValue value;
    std::string as_text;
    std::string as_integer;
  };
  const Case cases[] = {
      {nil(), "invalid type: unit value, expected a string",
       "invalid type: unit value, expected an integer"},
      {array({integer(1)}), "invalid type: sequence, expected a string",
       "invalid type: sequence, expected an integer"},
      {table({}, "the environment"), "invalid type: map, expected a string in the environment",
       "invalid type: map, expected an integer in the environment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as_text);
    auto t = value_to_text(c.value);
    ASSERT_FALSE(t);
    EXPECT_EQ(settings_error_text(t.error()), c.as_text);
    auto i = value_to_integer(c.value);
    ASSERT_FALSE(i);
    EXPECT_EQ(settings_error_text(i.error()), c.as_integer);
  }
}

TEST(ErrorText, UnexpectedValues) {
  // describe_value captures the kind and content of a value, and unexpected_value_text words it
  // for errors.
  auto text_of = [](ConfigValue v) { return unexpected_value_text(describe_value(v)); };
  EXPECT_EQ(text_of(boolean(true)), "boolean `true`");
  EXPECT_EQ(text_of(boolean(false)), "boolean `false`");
  EXPECT_EQ(text_of(integer(-5)), "integer `-5`");
  EXPECT_EQ(text_of(real(1.5)), "floating point `1.5`");
  EXPECT_EQ(text_of(real(NAN)), "floating point `NaN`");
  // Strings are wrapped in double quotes, with inner quotes escaped by a backslash.
  EXPECT_EQ(text_of(text("a\"b")), "string \"a\\\"b\"");
  // nil, arrays and tables print only their kind name, with no content.
  EXPECT_EQ(text_of(nil()), "unit value");
  EXPECT_EQ(text_of(array({})), "sequence");
  EXPECT_EQ(text_of(table({})), "map");
}

// Every failure line has the same prefix and ends in a newline. A ParseFailure appends " in
// <origin>", and a SourceFailure's text is used as given.
TEST(ErrorText, FailureLine) {
  EXPECT_EQ(settings_failure_line(SettingsError{Message{"missing field `unit`"}}),
            "Failed to read settings: missing field `unit`\n");
  EXPECT_EQ(settings_failure_line(SettingsError{ParseFailure{"bad thing", "etc/quorvelrc"}}),
            "Failed to read settings: bad thing in etc/quorvelrc\n");
  EXPECT_EQ(settings_failure_line(SettingsError{SourceFailure{"Permission denied (os error 13)"}}),
            "Failed to read settings: Permission denied (os error 13)\n");
}

}  // namespace
}  // namespace quorvel::settings
