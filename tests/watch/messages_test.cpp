/*
 * Pins the exact bytes of the watch messages. DiskSpace::from_bytes chooses B, K, M or G by
 * dividing by 1024 once per step, and disk_space_text renders the value with one decimal. The
 * message builders then embed that text, a device name, a command label or captured output into
 * alerts, notices and reports. Every expectation compares whole strings, so a change of even one
 * byte in a prefix, fence or placeholder fails a test.
 */
#include "watch/messages.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quorvel::watch {
namespace {

// G is the last unit, so the largest count stays in G: 2^64 / 2^30 = 17179869184. Rounding to the
// tenth happens after the unit is chosen, so 1048575 bytes, which is 1023.999K, shows as "1024.0K"
// and not as 1.0M.
TEST(DiskSpace, UnitValueAndSizeText) {
  struct Case {
    std::uint64_t bytes;
    SpaceUnit unit;
    std::string_view text;
  };
  constexpr std::uint64_t kKi = 1024;
  const Case cases[] = {
      {0, SpaceUnit::B, "0B"},
      {1, SpaceUnit::B, "1B"},
      {1023, SpaceUnit::B, "1023B"},
      {1024, SpaceUnit::K, "1.0K"},
      {1075, SpaceUnit::K, "1.0K"},
      {1076, SpaceUnit::K, "1.1K"},
      {1280, SpaceUnit::K, "1.2K"},  // exactly 1.25: the even tenth
      {1536, SpaceUnit::K, "1.5K"},
      {1792, SpaceUnit::K, "1.8K"},  // exactly 1.75: the even tenth
      {kKi * kKi - 1, SpaceUnit::K, "1024.0K"},
      {kKi * kKi, SpaceUnit::M, "1.0M"},
      {50 * kKi * kKi, SpaceUnit::M, "50.0M"},
      {104857600, SpaceUnit::M, "100.0M"},
      {kKi * kKi * kKi - 1, SpaceUnit::M, "1024.0M"},
      {kKi * kKi * kKi, SpaceUnit::G, "1.0G"},
      {kKi * kKi * kKi * kKi, SpaceUnit::G, "1024.0G"},
      {std::numeric_limits<std::uint64_t>::max(), SpaceUnit::G, "17179869184.0G"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const DiskSpace space = DiskSpace::from_bytes(c.bytes);
    EXPECT_EQ(space.size_unit, c.unit);
    // The original count is kept unchanged beside the scaled value.
    EXPECT_EQ(space.bytes, c.bytes);
    EXPECT_EQ(disk_space_text(space), c.text);
  }
}

TEST(DiskSpace, ValueIsTheCountDividedOncePerStep) {
  EXPECT_EQ(DiskSpace::from_bytes(1000).value, 1000.0);
  EXPECT_EQ(DiskSpace::from_bytes(1536).value, 1.5);
  EXPECT_EQ(DiskSpace::from_bytes(3 * 1024 * 1024 / 2).value, 1.5);
  // 5 << 40 is divided three times, 5 * 1024^4 / 1024^3 = 5120, and stays in G.
  EXPECT_EQ(DiskSpace::from_bytes(std::uint64_t{5} << 40).value, 5120.0);
}

TEST(DiskSpace, FormatAppendsToTheTextBeingComposed) {
  std::string text = "free: ";
  // The size is appended to the existing text, which lets a caller build a message without a
  // temporary string.
  format_disk_space(DiskSpace::from_bytes(1536), text);
  EXPECT_EQ(text, "free: 1.5K");
}

const settings::Systemctl kRestart{.command = "restart", .unit = "quorvel"};

TEST(Messages, ExactBytes) {
  struct Case {
    std::string_view name;
    std::string actual;
    std::string_view expected;
  };
  // 50 << 20 = 52428800 bytes, exactly 50 MiB, shown as "50.0M".
  const DiskSpace fifty_mib = DiskSpace::from_bytes(50ULL << 20);
  // The cases show that output which is not UTF-8 is replaced by the same placeholder as empty
  // output, while whitespace alone counts as written and is kept. Markup inside the fences is not
  // escaped, so "*_[`" followed by the closing fence gives four backticks in a row.
  const Case cases[] = {
      {"not-found text", not_found_text("/dev/sde"),
       "Unable to find the remaining space on /dev/sde"},
      {"not-found message", not_found_message(not_found_text("/dev/sde")),
       "\xF0\x9F\x9B\x91 Unable to find the remaining space on /dev/sde"},
      {"alert", alert_message(fifty_mib, "/dev/sdb"),
       "\xEF\xB8\x8F\xEF\xB8\x8F\xF0\x9F\x9A\xA8 Only *50.0M* of device `/dev/sdb` is remaining."},
      {"restart notice", restart_notice(alert_message(fifty_mib, "/dev/sdb")),
       "\xEF\xB8\x8F\xEF\xB8\x8F\xF0\x9F\x9A\xA8 Only *50.0M* of device `/dev/sdb` is remaining."
       " Restarting service..."},
      {"bytes in the alert", alert_message(DiskSpace::from_bytes(999), "/dev/sda1"),
       "\xEF\xB8\x8F\xEF\xB8\x8F\xF0\x9F\x9A\xA8 Only *999B* of device `/dev/sda1` is remaining."},
      {"command label", command_label(kRestart), "`systemctl restart quorvel`"},
      {"command label, empty unit", command_label({.command = "stop", .unit = ""}),
       "`systemctl stop `"},
      {"success", success_report(kRestart),
       "\xF0\x9F\x8C\xBB `systemctl restart quorvel` *was Successful.*"},
      {"start error", start_error_report(kRestart, "Os { code: 2 }"),
       "\xF0\x9F\x91\xB9 `systemctl restart quorvel` *Failed!*\n```Os { code: 2 }```"},
      {"failure", failure_report(kRestart, "out\n", "Job failed.\n"),
       "\xF0\x9F\x91\xB9 `systemctl restart quorvel` *Failed!*\n```out\n```\n```Job failed.\n```"},
      {"failure, nothing written", failure_report(kRestart, "", ""),
       "\xF0\x9F\x91\xB9 `systemctl restart quorvel` *Failed!*\n"
       "```-- stdout is empty --```\n```-- stderr is empty --```"},
      {"failure, output not UTF-8", failure_report(kRestart, "ok\xFF\xFE", "\xC0\xAF"),
       "\xF0\x9F\x91\xB9 `systemctl restart quorvel` *Failed!*\n"
       "```-- stdout is empty --```\n```-- stderr is empty --```"},
      {"failure, whitespace kept", failure_report(kRestart, " \n", "\t"),
       "\xF0\x9F\x91\xB9 `systemctl restart quorvel` *Failed!*\n``` \n```\n```\t```"},
      // Markup inside code spans and blocks is sent as it stands.
      {"markup in label", command_label({.command = "re*start", .unit = "a_b`c"}),
       "`systemctl re*start a_b`c`"},
      {"markup in the alert's device", alert_message(fifty_mib, "/dev/mapper/data_vg-tmp"),
       "\xEF\xB8\x8F\xEF\xB8\x8F\xF0\x9F\x9A\xA8 Only *50.0M* of device "
       "`/dev/mapper/data_vg-tmp` is remaining."},
      {"markup in captured output", failure_report(kRestart, "*_[`", "a_b"),
       "\xF0\x9F\x91\xB9 `systemctl restart quorvel` *Failed!*\n```*_[````\n```a_b```"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// Outside any entity, an unpaired "_", "*", "`" or "[" makes Telegram refuse the message, and
// a pair turns the text between into markup: each of the four gets a backslash.
TEST(Messages, NotFoundMessageEscapesMarkupInTheDevice) {
  struct Case {
    std::string_view device;
    std::string_view shown;
  };
  const Case cases[] = {
      {"/dev/sde", "/dev/sde"},
      {"/dev/mapper/data_vg-tmp", "/dev/mapper/data\\_vg-tmp"},
      {"/dev/mapper/data_vg-tmp_meta", "/dev/mapper/data\\_vg-tmp\\_meta"},
      {"/dev/*my_disk`", "/dev/\\*my\\_disk\\`"},
      {"[x](y)", "\\[x](y)"},
      // Only the four: a backslash or a closing bracket stays as it is.
      {"a\\b]c", "a\\b]c"},
      {"", ""},
  };
  // Only the not-found message escapes its input; the alert and the report in the cases above pass
  // device names and output through unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(not_found_message(not_found_text(c.device)),
              std::string("\xF0\x9F\x9B\x91 Unable to find the remaining space on ") +
                  std::string(c.shown));
  }
}

// The 17 bytes are the 10-byte multi-byte prefix of the alert literal plus " Only *".
TEST(Messages, AlertHasSeventeenBytesBeforeTheSize) {
  const std::string alert = alert_message(DiskSpace::from_bytes(0), "d");
  EXPECT_EQ(alert.find("0B"), 17u);
}

// The expected size is the fixed text with the stdout placeholder and two empty fences, plus every
// byte of err: 300000 bytes are not truncated.
TEST(Messages, LongCapturedOutputIsKeptWhole) {
  const std::string err(300000, 'e');
  const std::string report = failure_report(kRestart, "", err);
  EXPECT_EQ(report.size(),
            std::string_view("\xF0\x9F\x91\xB9 `systemctl restart quorvel` *Failed!*\n"
                             "```-- stdout is empty --```\n``````")
                    .size() +
                err.size());
  EXPECT_NE(report.find("```" + err + "```"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::watch
