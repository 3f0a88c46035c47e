// End-to-end checks of the quorvel binary's main paths: thresholds, the four outcomes, restarts
// and the settings layers.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace quorvel::e2e {
namespace {

TEST_F(EndToEnd, AvailableEqualToThresholdIsSilent) {
  const Outcome o = run(settings_file("available"));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.requests.empty());
  EXPECT_EQ(o.systemctl_log, "");
}

TEST_F(EndToEnd, ThresholdZeroNeverAlerts) {
  const Outcome o = run(settings_file("0"));
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.requests.empty());
  EXPECT_EQ(o.systemctl_log, "");
}

TEST_F(EndToEnd, OneByteBelowWithoutCommandSendsTheAlertAlone) {
  const Outcome o = run(settings_file("available + 1", ""));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  ASSERT_EQ(o.requests.size(), 1u);
  EXPECT_EQ(o.requests[0].body, body_for(alert_for(o.available)));
  EXPECT_EQ(o.systemctl_log, "");
}

TEST_F(EndToEnd, BelowWithCommandSendsNoticeRestartsAndReportsSuccess) {
  const Outcome o = run(settings_file("available + 1"));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.messages(),
            (std::vector<std::string>{
                body_for(alert_for(o.available) + " Restarting service..."),
                body_for(kSunflower + " `systemctl restart mariadb` *was Successful.*")}));
  // The exact request: path with the bot key, headers, no user agent, no credentials.
  ASSERT_FALSE(o.requests.empty());
  const std::string& head = o.requests[0].head;
  EXPECT_EQ(head.rfind(std::string("POST /bot") + kBotKey + "/sendMessage HTTP/1.1\r\n", 0), 0u)
      << head;
  EXPECT_NE(head.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\naccept: */*\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("user-agent"), std::string::npos) << head;
  EXPECT_EQ(head.find("authorization"), std::string::npos) << head;
  // The child: the two arguments, only descriptors 0-2 (3 is the listing's own), and
  // the certificate locations that the delivery before it published.
  EXPECT_NE(o.systemctl_log.find("args: [restart] [mariadb]\n"), std::string::npos)
      << o.systemctl_log;
  EXPECT_NE(o.systemctl_log.find("SSL_CERT_FILE=/usr/lib/ssl/cert.pem\n"), std::string::npos)
      << o.systemctl_log;
  EXPECT_NE(o.systemctl_log.find("fds: 0 1 2 3 \n"), std::string::npos) << o.systemctl_log;
  // One sender per message, found beside the binary, started with its own path alone, with
  // only descriptors 0-2 (3 is the listing's own) and the certificate locations the binary
  // published before it.
  const std::string binary = QUORVEL_BINARY;
  const std::string sender_run = "args: [" + binary.substr(0, binary.rfind('/') + 1) +
                                 QUORVEL_SENDER_RELATIVE_PATH +
                                 "]\nSSL_CERT_FILE=/usr/lib/ssl/cert.pem\nfds: 0 1 2 3 \n";
  EXPECT_EQ(o.sender_log, sender_run + sender_run);
}

// A caller that leaves descriptors open without close-on-exec (a shell's `7<file`, a
// supervisor's socket) does not pass them on to systemctl and the unit it starts.
TEST_F(EndToEnd, DescriptorsInheritedByTheBinaryNeverReachSystemctl) {
  const Outcome o = run(settings_file("available + 1"), "INHERIT_FDS='7 9'\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.requests.size(), 2u);
  // 3 is the stand-in's own listing of its descriptors.
  EXPECT_NE(o.systemctl_log.find("fds: 0 1 2 3 \n"), std::string::npos) << o.systemctl_log;
}

TEST_F(EndToEnd, DeviceNotMountedSendsOneMessageAndNeverRestarts) {
  const Outcome o = run(settings_file("available + 1"), "DEVICE=\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.messages(),
            std::vector<std::string>{body_for(kStop + " Unable to find the remaining space on " +
                                              std::string(kDevice))});
  EXPECT_EQ(o.systemctl_log, "");
}

TEST_F(EndToEnd, TelegramUnsetStillRestartsAndKeepsTheEnvironmentUntouched) {
  const Outcome o = run(settings_file("available + 1", "restart", "mariadb", ""));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.requests.empty());
  EXPECT_NE(o.systemctl_log.find("args: [restart] [mariadb]\n"), std::string::npos);
  // Nothing was sent, so no sender ran and no certificate search wrote the environment.
  EXPECT_NE(o.systemctl_log.find("SSL_CERT_FILE=<unset>\n"), std::string::npos) << o.systemctl_log;
  EXPECT_EQ(o.sender_log, "");
}

TEST_F(EndToEnd, EmptyUnitIsPassedAsAnEmptyArgument) {
  const Outcome o = run(settings_file("available + 1", "restart", ""));
  EXPECT_NE(o.systemctl_log.find("args: [restart] []\n"), std::string::npos) << o.systemctl_log;
  ASSERT_EQ(o.requests.size(), 2u);
  EXPECT_EQ(o.requests[1].body, body_for(kSunflower + " `systemctl restart ` *was Successful.*"));
}

TEST_F(EndToEnd, FailedRestartsAreReported) {
  struct Case {
    const char* name;
    const char* env;
    std::string report;
  };
  const std::string failed = kOgre + " `systemctl restart mariadb` *Failed!*\n";
  const Case cases[] = {
      {"exit 3 with output", "SYSTEMCTL_EXIT=3\nSYSTEMCTL_STDERR=$'Job failed.\\n'\n",
       failed + "```-- stdout is empty --```\n```Job failed.\n```"},
      {"killed", "SYSTEMCTL_MODE=kill\nSYSTEMCTL_STDOUT=partial\n",
       failed + "```partial```\n```-- stderr is empty --```"},
      {"no run bit", "SYSTEMCTL_MODE=noexec\n",
       failed + "```Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }```"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(settings_file("available + 1"), c.env);
    EXPECT_EQ(o.status, 0);
    ASSERT_EQ(o.requests.size(), 2u);
    EXPECT_EQ(o.requests[1].body, body_for(c.report));
  }
}

TEST_F(EndToEnd, UndeliverableNoticeStillRestartsAndNeverShowsTheKey) {
  const Outcome o = run(settings_file("available + 1"), "NO_STAND_IN=1\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.systemctl_log.find("args: [restart] [mariadb]\n"), std::string::npos);
  // One line per failed message: the notice and the report.
  EXPECT_EQ(o.err,
            "error sending request: connection failed: Connection refused\n"
            "error sending request: connection failed: Connection refused\n");
  EXPECT_EQ(o.err.find("SECRET"), std::string::npos);
  EXPECT_EQ(o.out.find("SECRET"), std::string::npos);
}

TEST_F(EndToEnd, SettingsFailureFallsBackToTheDefaults) {
  // The default device /dev/sde is mounted with less than the default 100 MiB threshold, so
  // the defaults restart "quorvel" and send nothing (no bot key).
  const Outcome o = run("", "DEVICE=/dev/sde\n", "device = [\"not\", \"text\"]\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.rfind("Failed to read settings: ", 0), 0u) << o.out;
  EXPECT_TRUE(o.requests.empty());
  EXPECT_NE(o.systemctl_log.find("args: [restart] [quorvel]\n"), std::string::npos)
      << o.systemctl_log;
}

// A settings file of any size costs one line: here a sparse 1 TiB file named by mistake (its
// content would not fit in memory) is refused and the run goes on with the defaults.
TEST_F(EndToEnd, HugeSettingsFileFailsInOneLineAndTheRunGoesOn) {
  const Outcome o = run("", "DEVICE=/dev/sde\nARGS=(--config huge.toml)\n", "",
                        {{"pre_run.sh", "truncate -s 1T \"$work/huge.toml\"\n"}});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "Failed to read settings: configuration file \"huge.toml\" is larger than 1048576 "
            "bytes\n");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.requests.empty());
  EXPECT_NE(o.systemctl_log.find("args: [restart] [quorvel]\n"), std::string::npos)
      << o.systemctl_log;
}

TEST_F(EndToEnd, SystemFileAndEnvironmentLayerUnderTheConfigFile) {
  // /etc/quorvelrc names the unit; the --config file lacks a systemctl table; the environment
  // overrides the command.
  const std::string settings = "device = \"" + std::string(kDevice) +
                               "\"\nthreshold = @THRESHOLD@\n[telegram]\napi_key = \"\"\n"
                               "chat_id = 0\n";
  threshold_expr_ = "available + 1";
  const Outcome o = run(settings, "RUN_ENV='PELMAROTIX_SYSTEMCTL_COMMAND=reload'\n",
                        "[systemctl]\ncommand = \"restart\"\nunit = \"from-etc\"\n");
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.systemctl_log.find("args: [reload] [from-etc]\n"), std::string::npos)
      << o.systemctl_log << o.out;
}

}  // namespace
}  // namespace quorvel::e2e
