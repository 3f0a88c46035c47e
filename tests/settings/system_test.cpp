// Loading against the real file system: permissions, the process's own current directory and
// environment, and the real "/etc/quorvelrc" inside a private mount namespace.
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "settings/loading.h"
#include "support/private_namespaces.h"
#include "support/temp_dir.h"

namespace quorvel::settings {
namespace {

using test_support::TempDir;
using test_support::write_file;

// The user and group id the root path switches to, so that the file's owner-only mode is enforced
// against the reader.
constexpr uid_t kNobody = 65534;

// Prints one line per result and leaves out api_key, so the expected strings below hold no key.
std::string describe(const SettingsResult<Settings>& result) {
  if (!result) return "error: " + settings_error_text(result.error());
  return "device=" + result->device + " threshold=" + std::to_string(result->threshold) +
         " command=" + result->systemctl.command + " unit=" + result->systemctl.unit +
         " chat_id=" + std::to_string(result->telegram.chat_id);
}

// A system file that cannot be read does not stop loading another named file. Naming that file
// directly reports the OS error.
TEST(FilePermissions, UnreadableSystemFileIsSkippedButFailsWhenNamed) {
  TempDir dir;
  // Directories are opened up so a lower-privileged reader can still traverse them; only the
  // secret file stays closed.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string work = dir.make_dir("work");
  const std::string secret = dir.write("etc/quorvelrc", "device = \"/dev/secret\"\n");
  dir.write("work/q.toml", "device = \"/dev/q\"\n");
  ::chmod((dir.path() + "/etc").c_str(), 0755);
  ::chmod(work.c_str(), 0755);
  ::chmod((work + "/q.toml").c_str(), 0644);
  // Mode 0600 already shuts out nobody in the root path. The non-root path tightens it further to
  // 0.
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);  // owned by whoever runs the test

  auto attempt = [&] {
    LoadInputs inputs;
    inputs.system_file = secret;
    // The injected current directory makes "q.toml" resolve inside work without changing the
    // process's real directory.
    inputs.current_directory = [&]() -> tl::expected<std::string, int> { return work; };
    return describe(load_settings_from("q.toml", inputs)) + "\n" +
           describe(load_settings_from(secret, inputs));
  };
  const std::string expected =
      "device=/dev/q threshold=104857600 command=restart unit=quorvel chat_id=0\n"
      "error: Permission denied (os error 13)";

  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
    // When access still reports the file as readable, permission bits cannot be tested, so the
    // test is skipped.
    if (::access(secret.c_str(), R_OK) == 0) GTEST_SKIP() << "this user can read any file";
    EXPECT_EQ(attempt(), expected);
    return;
  }
  // As root, read as nobody in a child so that the permission bits apply.
  const test_support::ChildAnswer run = test_support::run_in_child([&]() -> std::string {
    // Supplementary groups and the group id are dropped before the user id, because after setuid
    // the process can no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      test_support::skip_child("cannot become nobody");
    }
    return attempt();
  });
  // run.ran is false when the child skipped, and answer then holds the reason.
  if (!run.ran) GTEST_SKIP() << run.answer;
  EXPECT_EQ(run.answer, expected);
}

// Runs body in a child with a private mount namespace whose /etc is an empty tmpfs.
test_support::ChildAnswer with_private_etc(const std::function<std::string()>& body) {
  return test_support::run_in_private_namespaces(
      test_support::Isolation::kMounts, [&]() -> std::string {
        // The tmpfs hides the host's /etc in this namespace only, so the test's writes never reach
        // it.
        if (::mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) {
          test_support::skip_child("cannot mount /etc");
        }
        ::clearenv();
        return body();
      });
}

TEST(PrivateEtc, RealSystemFile) {
  const test_support::ChildAnswer run = with_private_etc([]() -> std::string {
    write_file("/etc/quorvelrc",
               "device = \"/dev/etc\"\n[systemctl]\ncommand = \"stop\"\nunit = \"db\"\n");
    // The file gives device and systemctl, and threshold keeps its default.
    std::string out = describe(load_settings("/etc/quorvelrc")) + "\n";
    ::setenv("PELMAROTIX_THRESHOLD", "5", 1);
    ::setenv("pelmarotix_systemctl_unit", "env", 1);
    // Environment variables override the file. The expected output shows the lower-case name also
    // sets unit.
    out += describe(load_settings("/etc/quorvelrc")) + "\n";
    ::unsetenv("PELMAROTIX_THRESHOLD");
    ::unsetenv("pelmarotix_systemctl_unit");
    // The origin is relative to the process's current directory.
    write_file("/etc/quorvelrc", "threshold = [1]\n");
    // The origin in the error is printed relative to the current directory: "etc/quorvelrc" from
    // "/" and "quorvelrc" from "/etc".
    if (::chdir("/") != 0) test_support::skip_child("chdir failed");
    out += describe(load_settings("/etc/quorvelrc")) + "\n";
    if (::chdir("/etc") != 0) test_support::skip_child("chdir failed");
    out += describe(load_settings("quorvelrc"));
    return out;
  });
  if (!run.ran) GTEST_SKIP() << run.answer;
  const std::string& answer = run.answer;
  EXPECT_EQ(answer,
            "device=/dev/etc threshold=104857600 command=stop unit=db chat_id=0\n"
            "device=/dev/etc threshold=5 command=stop unit=env chat_id=0\n"
            "error: invalid type: sequence, expected an integer for key `threshold` in "
            "etc/quorvelrc\n"
            "error: invalid type: sequence, expected an integer for key `threshold` in quorvelrc");
}

TEST(PrivateEtc, OnlyTheTomlVariantExists) {
  const test_support::ChildAnswer run = with_private_etc([]() -> std::string {
    write_file("/etc/quorvelrc.toml",
               "device = \"/dev/toml\"\n[telegram]\napi_key = \"k\"\nchat_id = -1001234567890\n");
    // Only the ".toml" file exists, yet loading by the plain name finds and reads it.
    return describe(load_settings("/etc/quorvelrc"));
  });
  if (!run.ran) GTEST_SKIP() << run.answer;
  const std::string& answer = run.answer;
  EXPECT_EQ(answer,
            "device=/dev/toml threshold=104857600 command=restart unit=quorvel "
            "chat_id=-1001234567890");
}

TEST(PrivateEtc, SettingsStepPrintsTheFailureAndUsesTheDefaults) {
  const test_support::ChildAnswer run = with_private_etc([]() -> std::string {
    int fds[2];
    // Standard output is sent into a pipe so the failure lines printed by settings_step can be
    // captured.
    if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
      test_support::skip_child("cannot redirect");
    }
    ::close(fds[1]);
    // From /tmp, the origin of /etc/quorvelrc is printed as "../etc/quorvelrc".
    if (::chdir("/tmp") != 0) test_support::skip_child("chdir failed");
    std::string out;
    // No file exists yet, so this prints a not-found line and returns the defaults.
    Settings settings = settings_step("/etc/quorvelrc");
    out += describe(settings) + "\n";
    // An unterminated array makes the TOML reader fail, and settings_step again falls back to
    // defaults.
    write_file("/etc/quorvelrc", "device = [\n");
    settings = settings_step("/etc/quorvelrc");
    out += describe(settings) + "\n";
    ::close(STDOUT_FILENO);
    char buffer[4096];
    // A single read of up to 4096 bytes collects both printed lines; a failed or empty read adds
    // nothing.
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    out += "stdout: " + std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  });
  if (!run.ran) GTEST_SKIP() << run.answer;
  const std::string& answer = run.answer;
  // The last line's cause is worded by the TOML reader; its position and origin are ours.
  const std::string head =
      "device=/dev/sde threshold=104857600 command=restart unit=quorvel chat_id=0\n"
      "device=/dev/sde threshold=104857600 command=restart unit=quorvel chat_id=0\n"
      "stdout: Failed to read settings: configuration file \"/etc/quorvelrc\" not found\n"
      "Failed to read settings: ";
  // Column 12 is reported for the line "device = [" and its missing close.
  const std::string tail = " at line 1, column 12 in ../etc/quorvelrc\n";
  ASSERT_TRUE(answer.starts_with(head)) << answer;
  EXPECT_TRUE(answer.ends_with(tail)) << answer;
  // The only newline after head is the final one, so the reader's wording must fit on one line.
  EXPECT_EQ(answer.find('\n', head.size()), answer.size() - 1) << answer;
}

}  // namespace
}  // namespace quorvel::settings
