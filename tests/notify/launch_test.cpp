#include "notify/launch.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "core/startup.h"
#include "notify/sender_message.h"
#include "support/bot_api_test_kit.h"
#include "support/child_checks.h"
#include "support/private_namespaces.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

extern char** environ;

namespace quorvel::notify {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::StderrCapture;
using test_support::TempDir;
using test_support::write_file;

const std::string kStandIn = QUORVEL_SENDER_STAND_IN;
const std::string kRealSender = QUORVEL_SENDER_PROGRAM;

// A key that a framing by lines or NUL bytes would cut, with a part to look for elsewhere.
const std::string kKey("777:LAUNCH-secret\0tail\n\xFF", 24);
constexpr char kKeyPart[] = "LAUNCH-secret";

std::string read_file(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    std::fclose(f);
  }
  return bytes;
}

struct SenderRun {
  std::optional<std::string> line;  // what run_sender returned for the caller to print
  std::string err;                  // what reached standard error meanwhile (the sender's own)
  Clock::duration took{};
};

// Runs the stand-in sender in a mode, under the conditions the check has at run time (SIGPIPE
// ignored, descriptors above 2 close-on-exec) plus a blocked signal, and checks afterwards that
// no descriptor and no child is left behind.
class LaunchTest : public testing::Test {
 protected:
  void SetUp() override {
    (void)mark_inherited_descriptors_cloexec();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_sigpipe_), 0);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask_), 0);
    ::setenv("QUORVEL_SENDER_STAND_IN_RECORD", record_.path().c_str(), 1);
    fds_before_ = quorvel::test_support::count_open_fds();
  }

  void TearDown() override {
    ::unsetenv("QUORVEL_SENDER_STAND_IN");
    ::unsetenv("QUORVEL_SENDER_STAND_IN_RECORD");
    ::sigaction(SIGPIPE, &old_sigpipe_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    EXPECT_EQ(quorvel::test_support::count_open_fds(), fds_before_) << "a descriptor was left";
    EXPECT_TRUE(quorvel::test_support::no_child_left()) << "a sender was left unwaited";
  }

  SenderRun run(const std::string& program, const std::string& mode, const std::string& text = "hi",
                std::chrono::nanoseconds limit = kSenderLimit) {
    ::setenv("QUORVEL_SENDER_STAND_IN", mode.c_str(), 1);
    SenderRun r;
    StderrCapture capture;
    const auto started = Clock::now();
    r.line = run_sender(program, settings::Telegram{kKey, -1001234567890}, text, limit);
    r.took = Clock::now() - started;
    r.err = capture.text();
    return r;
  }

  std::string recorded(const char* name) const { return read_file(record_.file(name)); }

  TempDir record_;

 private:
  int fds_before_ = 0;
  struct sigaction old_sigpipe_ {};
  sigset_t old_mask_{};
};

TEST_F(LaunchTest, MessageTravelsOnStandardInputAndNowhereElse) {
  const std::string text("line one\nline two\0after NUL \xC3( \xF0\x9F\x9A\xA8", 35);
  const SenderRun r = run(kStandIn, "record", text);
  EXPECT_EQ(r.line, std::nullopt);
  EXPECT_EQ(r.err, "");
  // The layout, byte for byte: tag, key length, key, chat id, text length, text.
  const std::string expected = std::string("QVS1") + std::string("\x18\0\0\0\0\0\0\0", 8) + kKey +
                               std::string("\x2E\xED\xC4\xE1\x16\xFF\xFF\xFF", 8) +
                               std::string("\x23\0\0\0\0\0\0\0", 8) + text;
  EXPECT_EQ(recorded("input"), expected);
  // Its arguments are its own path alone; its environment is the caller's, without the key.
  EXPECT_EQ(recorded("argv"), kStandIn + std::string(1, '\0'));
  const std::string environment = recorded("environ");
  EXPECT_NE(environment.find("QUORVEL_SENDER_STAND_IN=record"), std::string::npos);
  EXPECT_EQ(environment.find(kKeyPart), std::string::npos);
  // Descriptors 0-2 only (0 being the pipe), plain signals.
  EXPECT_EQ(recorded("fds"), "0 1 2 ");
  EXPECT_EQ(recorded("signals"), "sigmask=empty sigpipe=default");
}

TEST_F(LaunchTest, EachWayTheSenderEndsGivesItsLine) {
  struct Case {
    const char* mode;
    std::string text;
    std::optional<std::string> line;
    std::string err;  // what the sender itself wrote
  };
  const std::string big(1 << 20, 'x');  // more than a pipe holds
  const Case cases[] = {
      {"exit-0", "hi", std::nullopt, ""},
      // A failed delivery: the sender's own line, straight on the shared standard error.
      {"line", "hi", std::nullopt, "error sending request: stand-in\n"},
      {"exit-3", "hi", "error sending request: the sender ended with exit status 3\n", ""},
      {"exit-65", "hi", "error sending request: the sender could not read the message\n", ""},
      {"kill", "hi", "error sending request: the sender was killed by signal 9\n", ""},
      {"kill", big, "error sending request: the sender was killed by signal 9\n", ""},
      {"close", big, "error sending request: the sender ended before taking the message\n", ""},
      // Status 0 with the message, or part of it, still in the pipe: as lost as the above.
      {"close", "hi", "error sending request: the sender ended before taking the message\n", ""},
      {"head", "hi", "error sending request: the sender ended before taking the message\n", ""},
      {"head", big, "error sending request: the sender ended before taking the message\n", ""},
      // A sender that took the whole message need not wait for the end of its input.
      {"frame", "hi", std::nullopt, ""},
      {"frame", big, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + ", " + std::to_string(c.text.size()) + " bytes");
    const SenderRun r = run(kStandIn, c.mode, c.text);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(LaunchTest, SenderThatCannotBeStarted) {
  const std::string not_executable = record_.file("quorvel-send");
  write_file(not_executable, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(not_executable.c_str(), 0644), 0);
  struct Case {
    std::string program;
    std::string line;
  };
  const Case cases[] = {
      {record_.file("missing/quorvel-send"),
       "error sending request: cannot start the sender: No such file or directory\n"},
      {not_executable, "error sending request: cannot start the sender: Permission denied\n"},
      {record_.path(), "error sending request: cannot start the sender: Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const SenderRun r = run(c.program, "record");
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.err, "");
  }
}

// A sender that never ends is killed at the limit, counted once from its start: after the
// hand-over when the message fits in the pipe, during it when it does not, and at the same
// point when the hand-over itself took most of the time.
TEST_F(LaunchTest, SenderThatHangsIsKilledAtTheLimit) {
  struct Case {
    const char* mode;
    std::size_t size;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds within;  // how long after the limit the call has returned
  };
  const Case cases[] = {
      {"sleep", 2, 1000ms, 2000ms},
      {"sleep", std::size_t{1} << 20, 1000ms, 2000ms},
      // The hand-over of 1 MiB ends after about a second, and the sender then never ends.
      {"late-reader", std::size_t{1} << 20, 2000ms, 800ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + ", " + std::to_string(c.size) + " bytes");
    const SenderRun r = run(kStandIn, c.mode, std::string(c.size, 'x'), c.limit);
    EXPECT_EQ(r.line, "error sending request: operation timed out\n");
    EXPECT_EQ(r.err, "");
    EXPECT_GE(r.took, c.limit);
    EXPECT_LT(r.took, c.limit + c.within);
  }
}

// The sender reads no settings: the variables that the settings read stay behind, in any
// letter case, and every other one reaches it.
TEST_F(LaunchTest, SenderGetsTheEnvironmentWithoutTheSettingsVariables) {
  struct Case {
    const char* name;
    bool reaches_the_sender;
  };
  const Case cases[] = {
      {"PELMAROTIX_TELEGRAM_API_KEY", false},
      {"pelmarotix_device", false},
      {"PeLmArOtIx_SYSTEMCTL_UNIT", false},
      {"PELMAROTIX_", false},
      {"PELMAROTIXDEVICE", true},
      {"PELMAROTI_DEVICE", true},
      {"X_PELMAROTIX_DEVICE", true},
      {"HTTPS_PROXY", true},
      {"SSL_CERT_FILE", true},
  };
  for (const Case& c : cases) ::setenv(c.name, (std::string(c.name) + "-value").c_str(), 1);
  const SenderRun r = run(kStandIn, "record");
  for (const Case& c : cases) ::unsetenv(c.name);
  EXPECT_EQ(r.line, std::nullopt);
  std::vector<std::string> entries;
  const std::string environment = recorded("environ");
  for (std::size_t at = 0, end; (end = environment.find('\0', at)) != std::string::npos;
       at = end + 1) {
    entries.push_back(environment.substr(at, end - at));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = std::string(c.name) + "=" + c.name + "-value";
    EXPECT_EQ(std::find(entries.begin(), entries.end(), entry) != entries.end(),
              c.reaches_the_sender);
  }
  // The rest of the environment, in its order.
  std::vector<std::string> expected;
  for (char** entry = environ; *entry != nullptr; ++entry) expected.emplace_back(*entry);
  std::erase_if(entries, [&](const std::string& e) {
    return std::any_of(std::begin(cases), std::end(cases),
                       [&](const Case& c) { return e.starts_with(std::string(c.name) + "="); });
  });
  EXPECT_EQ(entries, expected);
}

// Without /proc the check cannot find its sender: the line says that, not that the sender is
// missing.
TEST_F(LaunchTest, SenderCannotBeFoundWithoutProc) {
  const test_support::ChildAnswer child =
      test_support::run_in_private_namespaces(test_support::Isolation::kMounts, [] {
        if (::mount("none", "/proc", "tmpfs", 0, "size=16k") != 0) {
          return std::string("mount: ") + std::strerror(errno);
        }
        StderrCapture capture;
        send_through_sender(settings::Telegram{kKey, 42}, "hi");
        return capture.text();
      });
  if (!child.ran) GTEST_SKIP() << child.answer;
  EXPECT_EQ(child.answer,
            "error sending request: cannot find the sender: cannot read /proc/self/exe: No such "
            "file or directory\n");
}

// The real sender with input it cannot take: the status that the check reports, and silence.
TEST_F(LaunchTest, RealSenderRefusesInputOutsideTheLayout) {
  const std::string valid = sender_message_head({"key", 0}, 2) + "hi";
  struct Case {
    const char* name;
    std::string input;
    int status;
  };
  const Case cases[] = {
      {"nothing", "", kUnreadableMessageStatus},
      {"text", "hello\n", kUnreadableMessageStatus},
      {"cut short", valid.substr(0, valid.size() - 1), kUnreadableMessageStatus},
      // Chat id 0: nothing to send, so no network is needed to see a clean end.
      {"valid, chat id 0", valid, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input_path = record_.file("input");
    write_file(input_path, c.input);
    StderrCapture err;
    test_support::OutputCapture out(1);
    const int status = std::system(("'" + kRealSender + "' < '" + input_path + "'").c_str());
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
}

TEST(SenderPath, BesideTheCheck) {
  struct Case {
    const char* exe;
    const char* path;
  };
  const Case cases[] = {
      {"/usr/bin/quorvel", "/usr/bin/../libexec/quorvel/quorvel-send"},
      {"/opt/q/bin/quorvel (deleted)", "/opt/q/bin/../libexec/quorvel/quorvel-send"},
      {"/quorvel", "/../libexec/quorvel/quorvel-send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(sender_path_beside(c.exe, "../libexec/quorvel/quorvel-send"), c.path);
  }
}

}  // namespace
}  // namespace quorvel::notify
