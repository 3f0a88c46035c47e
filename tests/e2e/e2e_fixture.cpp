#include "e2e_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "support/private_namespaces.h"

namespace quorvel::e2e {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<Request> split_requests(const std::string& record) {
  std::vector<Request> requests;
  std::size_t pos = 0;
  // Each pass takes one head through its blank line, then as many bytes as its content-length
  // gives. For example, a 40-byte head announcing 2, followed by {}, gives body {}, and the next
  // request starts 42 bytes later.
  while (pos < record.size()) {
    const std::size_t end = record.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    Request request{record.substr(pos, end + 4 - pos), {}};
    std::size_t length = 0;
    // Only the lowercase name followed by one space is matched. 18 is the length of this search
    // text, so stoul starts on the digits and stops at the CR.
    const std::size_t at = request.head.find("\r\ncontent-length: ");
    if (at != std::string::npos) length = std::stoul(request.head.substr(at + 18));
    request.body = record.substr(end + 4, length);
    pos = end + 4 + length;
    requests.push_back(std::move(request));
  }
  return requests;
}

std::string body_for(const std::string& text) {
  static constexpr std::string_view kEscaped = "\n\"\\";
  std::string body = R"({"chat_id":-1001234567890,"text":")";
  std::size_t escapes = 0;
  // Counting first gives the exact final size, since each escaped character grows by one byte.
  for (const char c : text) escapes += c == '\n' || c == '"' || c == '\\' ? 1 : 0;
  // One buffer of the final size, filled run by run: the texts run to a hundred megabytes.
  body.reserve(body.size() + text.size() + escapes + 32);
  std::size_t run = 0;
  for (std::size_t at = text.find_first_of(kEscaped); at != std::string::npos;
       at = text.find_first_of(kEscaped, run)) {
    body.append(text, run, at - run);
    // Only newline, double quote and backslash are escaped. For example, a"b followed by a newline
    // becomes a\"b\n.
    body += text[at] == '\n' ? "\\n" : text[at] == '"' ? "\\\"" : "\\\\";
    run = at + 1;
  }
  body.append(text, run);
  body += R"(","parse_mode":"markdown"})";
  return body;
}

namespace {

std::string size_text(std::uint64_t bytes) {
  // Values under 1024 KiB print in K and larger ones in M, each with one decimal: 1536 bytes gives
  // 1.5K and 2097152 gives 2.0M.
  const double k = static_cast<double>(bytes) / 1024.0;
  char buffer[64];
  if (k < 1024.0) {
    std::snprintf(buffer, sizeof buffer, "%.1fK", k);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1fM", k / 1024.0);
  }
  return buffer;
}

}  // namespace

std::string alert_for(std::uint64_t available) {
  return kSiren + " Only *" + size_text(available) + "* of device `" + kDevice + "` is remaining.";
}

std::vector<std::string> Outcome::messages() const {
  std::vector<std::string> bodies;
  for (const Request& r : requests) bodies.push_back(r.body);
  return bodies;
}

void EndToEnd::SetUpTestSuite() {
  // Without root, the CA is never made and the pointers stay null.
  if (geteuid() != 0) return;
  certs_ = new TempDir();
  ca_ = new TestCa(certs_->path());
  const auto leaf = ca_->issue("server", {.dns_names = {"api.telegram.org"}, .ip_addresses = {}});
  ca_path_ = ca_->cert_path();
  cert_path_ = leaf.cert_path;
  key_path_ = leaf.key_path;
}

void EndToEnd::TearDownTestSuite() {
  delete ca_;
  ca_ = nullptr;
  delete certs_;
  certs_ = nullptr;
}

void EndToEnd::SetUp() {
  const test_support::ChildAnswer probe =
      test_support::run_in_private_namespaces(test_support::Isolation::kMountsAndNetwork, [] {});
  // An empty child is enough to learn whether the namespaces can be made; when they cannot, its
  // answer carries the reason.
  if (!probe.ran) GTEST_SKIP() << probe.answer;
}

std::string EndToEnd::settings_file(const std::string& threshold_expr, const std::string& command,
                                    const std::string& unit, const std::string& api_key) {
  threshold_expr_ = threshold_expr;
  // The threshold stays a literal placeholder in the file. The expression itself reaches the
  // scenario as THRESHOLD_EXPR in run's env file.
  return "device = \"" + std::string(kDevice) + "\"\nthreshold = @THRESHOLD@\n" +
         "[systemctl]\ncommand = \"" + command + "\"\nunit = \"" + unit + "\"\n" +
         "[telegram]\napi_key = \"" + api_key + "\"\nchat_id = -1001234567890\n";
}

Outcome EndToEnd::run(const std::string& settings, const std::string& env_lines,
                      const std::string& quorvelrc, const WorkFiles& files) {
  TempDir work;
  write_file(work.file("ca.pem"), read_file(ca_path_));
  write_file(work.file("server.pem"), read_file(cert_path_));
  write_file(work.file("server.key"), read_file(key_path_));
  std::string env = std::string("QUORVEL=") + QUORVEL_BINARY + "\nSENDER=" + QUORVEL_SENDER +
                    "\nSTAND_IN=" + QUORVEL_STAND_IN + "\nDEVICE=" + kDevice +
                    "\nTHRESHOLD_EXPR='" + threshold_expr_ + "'\n";
  if (!settings.empty()) {
    write_file(work.file("settings.toml"), settings);
    env += "ARGS=(--config \"$work/fs/settings.toml\")\n";
  } else {
    env += "ARGS=()\n";
  }
  env += env_lines;
  write_file(work.file("env"), env);
  if (!quorvelrc.empty()) write_file(work.file("quorvelrc"), quorvelrc);
  // Extra files are written last, so a name that repeats one above replaces its contents.
  for (const auto& [name, contents] : files) write_file(work.file(name), contents);

  const std::string command = "bash " + std::string(QUORVEL_SCENARIO) + " " + work.path() + " > " +
                              work.file("scenario.log") + " 2>&1";
  const test_support::ChildAnswer scenario = test_support::run_in_private_namespaces(
      test_support::Isolation::kMountsAndNetwork,
      [&] { return std::to_string(std::system(command.c_str())); });
  EXPECT_TRUE(scenario.ran && scenario.answer == "0")
      << "scenario failed (" << scenario.answer << "):\n"
      << read_file(work.file("scenario.log"));
  Outcome outcome;
  outcome.out = read_file(work.file("stdout"));
  outcome.err = read_file(work.file("stderr"));
  const std::string status = read_file(work.file("status"));
  // A missing or empty status file gives -1, so a run that never reached the binary cannot match
  // status 0.
  outcome.status = status.empty() ? -1 : std::stoi(status);
  const std::string available = read_file(work.file("available"));
  outcome.available = available.empty() ? 0 : std::stoull(available);
  outcome.requests = split_requests(read_file(work.file("requests")));
  outcome.systemctl_log = read_file(work.file("systemctl.log"));
  outcome.sender_log = read_file(work.file("sender.log"));
  outcome.sender_env = read_file(work.file("sender.env"));
  const std::string elapsed = read_file(work.file("elapsed_ms"));
  outcome.elapsed_ms = elapsed.empty() ? 0 : std::stoull(elapsed);
  return outcome;
}

}  // namespace quorvel::e2e
