/*
 * Tests react, which takes the answer of a disk lookup and, through two callbacks, sends messages
 * and runs a restart. react_and_record replaces both callbacks with recorders, so the order of
 * sends and restarts can be compared as strings. Its restart recorder returns "report", which then
 * appears as the last message sent. The last test checks the answer look_up_device gives for a
 * device path that does not exist.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "watch/messages.h"
#include "watch/watch.h"

namespace quorvel::watch {
namespace {

// What one check did: each message sent and each restart run, in order.
std::vector<std::string> react_and_record(const settings::Settings& settings,
                                          const LookupAnswer& answer) {
  std::vector<std::string> events;
  react(
      settings, answer, [&](const std::string& text) { events.push_back("send:" + text); },
      [&](const settings::Systemctl& systemctl) {
        // Command and unit are joined with |, so an empty unit still leaves a visible trace, as in
        // restart:reload|.
        events.push_back("restart:" + systemctl.command + "|" + systemctl.unit);
        return std::string("report");
      });
  return events;
}

TEST(WatchFlow, EachOutcomeSendsItsMessagesInOrder) {
  const std::string alert_50m =
      "\xEF\xB8\x8F\xEF\xB8\x8F\xF0\x9F\x9A\xA8 Only *50.0M* of device `/dev/sdb` is remaining.";
  struct Case {
    const char* name;
    std::uint64_t available;
    std::uint64_t threshold;
    const char* command;
    const char* unit;
    std::vector<std::string> events;
  };
  const std::uint64_t fifty_mib = 50ull << 20;
  // An alert needs available strictly below threshold, so equal values stay silent and a threshold
  // of 0 never alerts. 50ull << 20 is 52428800 bytes, printed as 50.0M. With an empty command only
  // the alert is sent; with a command the alert gains the restarting suffix, then the restart runs
  // and its report is sent.
  const Case cases[] = {
      {"equal to the threshold: silence", fifty_mib, fifty_mib, "restart", "db", {}},
      {"above the threshold: silence", fifty_mib + 1, fifty_mib, "restart", "db", {}},
      {"threshold 0 never alerts", 0, 0, "restart", "db", {}},
      {"one byte below, no command: the alert alone",
       fifty_mib,
       fifty_mib + 1,
       "",
       "db",
       {"send:" + alert_50m}},
      {"below with a command: notice, restart, report",
       fifty_mib,
       fifty_mib + 1,
       "restart",
       "db",
       {"send:" + alert_50m + " Restarting service...", "restart:restart|db", "send:report"}},
      {"an empty unit is still passed on",
       fifty_mib,
       UINT64_MAX,
       "reload",
       "",
       {"send:" + alert_50m + " Restarting service...", "restart:reload|", "send:report"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Settings settings = settings::default_settings();
    settings.device = "/dev/sdb";
    settings.threshold = c.threshold;
    settings.systemctl = {c.command, c.unit};
    EXPECT_EQ(react_and_record(settings, DiskSpace::from_bytes(c.available)), c.events);
  }
}

TEST(WatchFlow, DeviceNotFoundSendsOneMessageAndNeverRestarts) {
  settings::Settings settings = settings::default_settings();
  // A threshold of UINT64_MAX would alert for any size, yet a not-found answer sends only its text
  // and starts no restart.
  settings.threshold = UINT64_MAX;
  const LookupAnswer answer = not_found_text("/dev/sde");
  EXPECT_EQ(react_and_record(settings, answer),
            std::vector<std::string>{
                "send:\xF0\x9F\x9B\x91 Unable to find the remaining space on /dev/sde"});
}

TEST(WatchFlow, LookupOfAnUnlistedDeviceNamesIt) {
  const LookupAnswer answer = look_up_device("/dev/no-such-device-here");
  // A failed lookup gives the string alternative of LookupAnswer, and its text names the device
  // path.
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  EXPECT_EQ(std::get<std::string>(answer),
            "Unable to find the remaining space on /dev/no-such-device-here");
}

}  // namespace
}  // namespace quorvel::watch
