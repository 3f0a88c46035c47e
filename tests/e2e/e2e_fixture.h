#pragma once

// The fixture of the end-to-end checks of the quorvel binary and the sender it starts. Each run
// is one check in a private mount and network namespace (tests/e2e/scenario.sh): an overlay
// mount whose device field is the configured device, a stand-in /usr/bin/systemctl that
// records its calls, a wrapper over the sender that records how it was started, /etc/hosts
// mapping the Bot API host to 127.0.0.1, and a stand-in Bot API over TLS on 127.0.0.1:443
// trusted through the system's certificate bundle, which holds only a CA made at test time.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace quorvel::e2e {

using test_support::TempDir;
using test_support::TestCa;
using test_support::write_file;

inline constexpr const char* kDevice = "/dev/quorvel-e2e";
inline constexpr const char* kBotKey = "123456:SECRET-bot-key";
inline const std::string kSiren = "\xEF\xB8\x8F\xEF\xB8\x8F\xF0\x9F\x9A\xA8";
inline const std::string kStop = "\xF0\x9F\x9B\x91";
inline const std::string kSunflower = "\xF0\x9F\x8C\xBB";
inline const std::string kOgre = "\xF0\x9F\x91\xB9";

// The whole contents of a file, or "" when it cannot be read.
std::string read_file(const std::string& path);

// One HTTP request as the stand-in recorded it.
struct Request {
  std::string head;
  std::string body;
};

// Splits the stand-in's record (requests appended one after another) at each head's end and
// content-length.
std::vector<Request> split_requests(const std::string& record);

// The JSON body the Bot API receives for one message to the test chat.
std::string body_for(const std::string& text);

// The alert text for the tmpfs under the watched overlay (64 MiB or less).
std::string alert_for(std::uint64_t available);

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
  std::uint64_t available = 0;
  std::vector<Request> requests;
  std::string systemctl_log;
  std::string sender_log;        // each sender run: arguments, SSL_CERT_FILE, descriptors
  std::string sender_env;        // each sender run's environment, entries ended by NUL
  std::uint64_t elapsed_ms = 0;  // the binary's run, from start to exit

  [[nodiscard]] std::vector<std::string> messages() const;
};

// Extra files for the scenario's work folder, by name. "pre_run.sh" is sourced inside the
// namespace just before the binary runs (its background jobs are killed afterwards);
// "systemctl.sh" replaces the recording stand-in for /usr/bin/systemctl. env_lines may set
// QUORVEL and SENDER to run other programs than the build's.
using WorkFiles = std::vector<std::pair<std::string, std::string>>;

class EndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // Settings for the file named by --config; threshold is a shell arithmetic expression over
  // $available, the free bytes of the watched mount.
  std::string settings_file(const std::string& threshold_expr,
                            const std::string& command = "restart",
                            const std::string& unit = "mariadb",
                            const std::string& api_key = kBotKey);

  // Runs one check. settings: the --config file's text ("" for no --config option);
  // env_lines: extra lines for the scenario's env file; files: extra work-folder files.
  Outcome run(const std::string& settings, const std::string& env_lines = "",
              const std::string& quorvelrc = "", const WorkFiles& files = {});

  // The test CA's folder, where tests may issue more certificates.
  static TempDir& certs() { return *certs_; }
  static TestCa& ca() { return *ca_; }

  static inline TempDir* certs_ = nullptr;
  static inline TestCa* ca_ = nullptr;
  static inline std::string ca_path_, cert_path_, key_path_;
  std::string threshold_expr_ = "0";
};

}  // namespace quorvel::e2e
