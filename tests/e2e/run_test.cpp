// End-to-end checks of the quorvel binary. Each test runs one check in a private mount and
// network namespace (tests/e2e/scenario.sh): an overlay mount whose device field is the
// configured device, a stand-in /usr/bin/systemctl that records its calls, /etc/hosts mapping
// the Bot API host to 127.0.0.1, and a stand-in Bot API over TLS on 127.0.0.1:443 trusted
// through the system's certificate bundle, which holds only a CA made at test time.

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notify/support/test_ca.h"

namespace {

using quorvel::notify::test_support::TempDir;
using quorvel::notify::test_support::TestCa;
using quorvel::notify::test_support::write_file;

constexpr const char* kDevice = "/dev/quorvel-e2e";
constexpr const char* kBotKey = "123456:SECRET-bot-key";
const std::string kSiren = "\xEF\xB8\x8F\xEF\xB8\x8F\xF0\x9F\x9A\xA8";
const std::string kStop = "\xF0\x9F\x9B\x91";
const std::string kSunflower = "\xF0\x9F\x8C\xBB";
const std::string kOgre = "\xF0\x9F\x91\xB9";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One HTTP request as the stand-in recorded it.
struct Request {
  std::string head;
  std::string body;
};

// Splits the stand-in's record (requests appended one after another) at each head's end and
// content-length.
std::vector<Request> split_requests(const std::string& record) {
  std::vector<Request> requests;
  std::size_t pos = 0;
  while (pos < record.size()) {
    const std::size_t end = record.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    Request request{record.substr(pos, end + 4 - pos), {}};
    std::size_t length = 0;
    const std::size_t at = request.head.find("\r\ncontent-length: ");
    if (at != std::string::npos) length = std::stoul(request.head.substr(at + 18));
    request.body = record.substr(end + 4, length);
    pos = end + 4 + length;
    requests.push_back(std::move(request));
  }
  return requests;
}

// The JSON body the Bot API receives for one message to the test chat.
std::string body_for(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += c;
    } else {
      escaped += c;
    }
  }
  return R"({"chat_id":-1001234567890,"text":")" + escaped + R"(","parse_mode":"markdown"})";
}

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
  std::uint64_t available = 0;
  std::vector<Request> requests;
  std::string systemctl_log;

  [[nodiscard]] std::vector<std::string> messages() const {
    std::vector<std::string> bodies;
    for (const Request& r : requests) bodies.push_back(r.body);
    return bodies;
  }
};

class EndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    certs_ = new TempDir();
    TestCa ca(certs_->path());
    const auto leaf = ca.issue("server", {.dns_names = {"api.telegram.org"}, .ip_addresses = {}});
    ca_path_ = ca.cert_path();
    cert_path_ = leaf.cert_path;
    key_path_ = leaf.key_path;
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for private mount and network namespaces";
  }

  // Settings for the file named by --config; threshold is a shell arithmetic expression over
  // $available, the free bytes of the watched mount.
  std::string settings_file(const std::string& threshold_expr, const std::string& command = "restart",
                            const std::string& unit = "mariadb",
                            const std::string& api_key = kBotKey) {
    threshold_expr_ = threshold_expr;
    return "device = \"" + std::string(kDevice) + "\"\nthreshold = @THRESHOLD@\n" +
           "[systemctl]\ncommand = \"" + command + "\"\nunit = \"" + unit + "\"\n" +
           "[telegram]\napi_key = \"" + api_key + "\"\nchat_id = -1001234567890\n";
  }

  // Runs one check. settings: the --config file's text ("" for no --config option);
  // env_lines: extra lines for the scenario's env file.
  Outcome run(const std::string& settings, const std::string& env_lines = "",
              const std::string& quorvelrc = "") {
    TempDir work;
    write_file(work.file("ca.pem"), read_file(ca_path_));
    write_file(work.file("server.pem"), read_file(cert_path_));
    write_file(work.file("server.key"), read_file(key_path_));
    std::string env = std::string("QUORVEL=") + QUORVEL_BINARY + "\nSTAND_IN=" + QUORVEL_STAND_IN +
                      "\nDEVICE=" + kDevice + "\nTHRESHOLD_EXPR='" + threshold_expr_ + "'\n";
    if (!settings.empty()) {
      write_file(work.file("settings.toml"), settings);
      env += "ARGS=(--config \"$work/fs/settings.toml\")\n";
    } else {
      env += "ARGS=()\n";
    }
    env += env_lines;
    write_file(work.file("env"), env);
    if (!quorvelrc.empty()) write_file(work.file("quorvelrc"), quorvelrc);

    const std::string command = "unshare --mount --net --propagation private bash " +
                                std::string(QUORVEL_SCENARIO) + " " + work.path() + " > " +
                                work.file("scenario.log") + " 2>&1";
    const int rc = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0)
        << "scenario failed:\n" << read_file(work.file("scenario.log"));
    Outcome outcome;
    outcome.out = read_file(work.file("stdout"));
    outcome.err = read_file(work.file("stderr"));
    const std::string status = read_file(work.file("status"));
    outcome.status = status.empty() ? -1 : std::stoi(status);
    const std::string available = read_file(work.file("available"));
    outcome.available = available.empty() ? 0 : std::stoull(available);
    outcome.requests = split_requests(read_file(work.file("requests")));
    outcome.systemctl_log = read_file(work.file("systemctl.log"));
    return outcome;
  }

  static std::string alert_for(std::uint64_t available);

  static inline TempDir* certs_ = nullptr;
  static inline std::string ca_path_, cert_path_, key_path_;
  std::string threshold_expr_ = "0";
};

// The size text the alert shows for the tmpfs under the watched overlay (64 MiB or less).
std::string size_text(std::uint64_t bytes) {
  const double k = static_cast<double>(bytes) / 1024.0;
  char buffer[64];
  if (k < 1024.0) {
    std::snprintf(buffer, sizeof buffer, "%.1fK", k);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1fM", k / 1024.0);
  }
  return buffer;
}

std::string EndToEnd::alert_for(std::uint64_t available) {
  return kSiren + " Only *" + size_text(available) + "* of device `" + kDevice + "` is remaining.";
}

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
}

TEST_F(EndToEnd, DeviceNotMountedSendsOneMessageAndNeverRestarts) {
  const Outcome o = run(settings_file("available + 1"), "DEVICE=\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.messages(),
            std::vector<std::string>{body_for(
                kStop + " Unable to find the remaining space on " + std::string(kDevice))});
  EXPECT_EQ(o.systemctl_log, "");
}

TEST_F(EndToEnd, TelegramUnsetStillRestartsAndKeepsTheEnvironmentUntouched) {
  const Outcome o = run(settings_file("available + 1", "restart", "mariadb", ""));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.requests.empty());
  EXPECT_NE(o.systemctl_log.find("args: [restart] [mariadb]\n"), std::string::npos);
  // No client was built, so no certificate search wrote the environment.
  EXPECT_NE(o.systemctl_log.find("SSL_CERT_FILE=<unset>\n"), std::string::npos) << o.systemctl_log;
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
  const Outcome o = run("", "DEVICE=/dev/sde\n",
                        "device = [\"not\", \"text\"]\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.rfind("Failed to read settings: ", 0), 0u) << o.out;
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
