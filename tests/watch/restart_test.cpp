/*
 * Tests restart_service by running it inside a private mount namespace where /usr/bin/systemctl
 * has been replaced by a bind mount of the test child or a copy of it, or hidden under an empty
 * tmpfs. Each test hands expect_report a preparation that returns an empty string on success or
 * the reason it failed; when the namespace cannot be made, the test is skipped. The Systemctl
 * command field reaches the child as its first argument, so each case picks the child's output and
 * exit status through it. restart_and_check then appends whether descriptors and children were
 * left behind, so every expected text ends with kLeftNothing.
 */
#include "watch/restart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/private_namespaces.h"
#include "support/temp_dir.h"
#include "test_support.h"

namespace quorvel::watch {
namespace {

using testing_support::count_open_fds;
using testing_support::kChild;
using testing_support::no_child_left;

// Reads errno, so it must be called right after the failing call, before anything else can
// overwrite errno.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Gives this namespace a /usr/bin/systemctl where the system has none (a minimal machine
// without systemd): an overlay over /usr/bin whose upper layer holds an empty file. The layers
// live on a tmpfs mounted at scratch, since an overlay cannot be the upper layer of another.
std::string make_systemctl_exist(const std::string& scratch) {
  // When the file already exists there is nothing to do; it only has to exist because a bind mount
  // needs an existing target.
  if (::access("/usr/bin/systemctl", F_OK) == 0) return "";
  const std::string upper = scratch + "/upper";
  const std::string work = scratch + "/work";
  // Each namespace mounts its own tmpfs there; the folder itself outlives the namespace.
  if (::mkdir(scratch.c_str(), 0755) != 0 && errno != EEXIST) return failed("mkdir " + scratch);
  // A fresh tmpfs is mounted in each namespace, so upper and work always start empty and the mkdir
  // calls below cannot meet EEXIST.
  if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    return failed("tmpfs at " + scratch);
  }
  if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0) {
    return failed("mkdir in " + scratch);
  }
  // The file is created empty and never written; it only serves as the mount point for the later
  // bind.
  const int fd = ::open((upper + "/systemctl").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
  if (fd < 0) return failed("creating the empty systemctl");
  ::close(fd);
  // Overlay requires workdir on the same filesystem as upperdir, which is why both live on the one
  // tmpfs.
  const std::string options = "lowerdir=/usr/bin,upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) != 0) {
    return failed("overlay over /usr/bin");
  }
  return "";
}

// Binds source over /usr/bin/systemctl, which is made to exist first when it does not.
std::string bind_over_systemctl(const std::string& source, const std::string& scratch) {
  // A failure in the first step is returned unchanged and stops before the bind.
  if (std::string failure = make_systemctl_exist(scratch); !failure.empty()) return failure;
  // The file's content is replaced while its path stays the same, so the child runs with argv0
  // /usr/bin/systemctl, as the empty-unit case expects.
  if (::mount(source.c_str(), "/usr/bin/systemctl", nullptr, MS_BIND, nullptr) != 0) {
    return failed("bind mount over /usr/bin/systemctl");
  }
  return "";
}

// The restart as the tool runs it (SIGPIPE ignored), followed by what it left behind.
std::string restart_and_check(const settings::Systemctl& systemctl) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  // Counted before the call, so any descriptor restart_service leaves open shows up as a
  // difference; when nothing is left, the two appended flags form kLeftNothing.
  const int fds_before = count_open_fds();
  std::string result = restart_service(systemctl);
  result += count_open_fds() == fds_before ? "|no descriptor left" : "|descriptor left open";
  result += no_child_left() ? "|no child left" : "|child left";
  return result;
}

constexpr std::string_view kLeftNothing = "|no descriptor left|no child left";

class RestartServiceTest : public testing::Test {
 protected:
  // Inherited descriptors are made close-on-exec before each test, so that the child's fds listing
  // can show only 0, 1 and 2.
  void SetUp() override { testing_support::mark_inherited_fds_cloexec(); }

  void TearDown() override { EXPECT_TRUE(no_child_left()); }

  // Runs restart_service in a private mount namespace (the real /usr/bin/systemctl is never
  // touched) where prepare has arranged /usr/bin/systemctl; prepare answers "" or why it failed.
  void expect_report(const std::function<std::string()>& prepare,
                     const settings::Systemctl& systemctl, const std::string& report) {
    // The lambda's returned string becomes run.answer; a preparation failure gets a setup: prefix
    // and restart_service is not called, so the comparison fails visibly.
    const test_support::ChildAnswer run = test_support::run_in_private_namespaces(
        test_support::Isolation::kMounts, [&]() -> std::string {
          if (std::string failure = prepare(); !failure.empty()) return "setup: " + failure;
          return restart_and_check(systemctl);
        });
    // When ran is false, answer holds why the namespace could not be made, and it becomes the skip
    // message.
    if (!run.ran) GTEST_SKIP() << run.answer;
    EXPECT_EQ(run.answer, report + std::string(kLeftNothing));
  }

  // A preparation that puts source in the place of /usr/bin/systemctl.
  std::function<std::string()> stand_in(const std::string& source) {
    // source is captured by value because the parameter is a reference that is gone once stand_in
    // returns and the function is called later.
    return [source, scratch = dir_.path() + "/usr-bin"] {
      return bind_over_systemctl(source, scratch);
    };
  }

  // Produces a file with the child's content but the mode bits the caller chooses.
  std::string copy_of_child(const std::string& name, std::filesystem::perms perms) {
    const std::string path = dir_.path() + "/" + name;
    std::filesystem::copy_file(kChild, path);
    std::filesystem::permissions(path, perms);
    return path;
  }

  test_support::TempDir dir_;
};

// Byte prefixes that open every failure report (kFailed) and the success report (kSuccess), each
// followed by a space.
const std::string kFailed = "\xF0\x9F\x91\xB9 ";
const std::string kSuccess = "\xF0\x9F\x8C\xBB ";

TEST_F(RestartServiceTest, StandInReportsByOutcome) {
  struct Case {
    settings::Systemctl systemctl;
    std::string report;
  };
  // Only exit status 0 counts as success, and its output is not shown; a nonzero exit or death by
  // signal gives each stream in its own fence, with a placeholder when a stream is empty. In the
  // last case, a stdout made of the single byte 0xFF is reported as empty, while the two-byte
  // stderr is kept.
  const Case cases[] = {
      {{"out=done%0A;err=warning%0A", "quorvel"},
       kSuccess + "`systemctl out=done%0A;err=warning%0A quorvel` *was Successful.*"},
      {{"exit=3", "quorvel"},
       kFailed + "`systemctl exit=3 quorvel` *Failed!*\n"
                 "```-- stdout is empty --```\n```-- stderr is empty --```"},
      // An empty unit is an empty third argument; the program runs under its own path.
      {{"argv;err=Unit not found.%0A;exit=5", ""},
       kFailed + "`systemctl argv;err=Unit not found.%0A;exit=5 ` *Failed!*\n"
                 "```argv0=/usr/bin/systemctl\n<>\n```\n```Unit not found.\n```"},
      {{"out=partial;kill", "quorvel"},
       kFailed + "`systemctl out=partial;kill quorvel` *Failed!*\n"
                 "```partial```\n```-- stderr is empty --```"},
      {{"fds;sigpipe;sigmask;stdin;exit=1", "quorvel"},
       kFailed + "`systemctl fds;sigpipe;sigmask;stdin;exit=1 quorvel` *Failed!*\n"
                 "```fds=0,1,2\nsigpipe=default\nsigmask=empty\nstdin=/dev/null 0\n```\n"
                 "```-- stderr is empty --```"},
      {{"out=%FF;err=%C3%A9;exit=1", "quorvel"},
       kFailed + "`systemctl out=%FF;err=%C3%A9;exit=1 quorvel` *Failed!*\n"
                 "```-- stdout is empty --```\n```\xC3\xA9```"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.systemctl.command);
    expect_report(stand_in(kChild), c.systemctl, c.report);
  }
}

TEST_F(RestartServiceTest, MissingProgram) {
  // An empty tmpfs over /usr/bin, in the namespace only.
  const auto hide_usr_bin = []() -> std::string {
    // An empty tmpfs hides every program in /usr/bin, so starting fails with ENOENT and the report
    // carries the start error text for code 2.
    if (::mount("tmpfs", "/usr/bin", "tmpfs", 0, "mode=0755") != 0) {
      return std::string("tmpfs over /usr/bin: ") + std::strerror(errno);
    }
    return "";
  };
  expect_report(hide_usr_bin, {"restart", "quorvel"},
                kFailed +
                    "`systemctl restart quorvel` *Failed!*\n"
                    "```Os { code: 2, kind: NotFound, message: \"No such file or "
                    "directory\" }```");
}

TEST_F(RestartServiceTest, ProgramWithoutRunBit) {
  using std::filesystem::perms;
  // Read bits only, with no execute bit for anyone, so starting fails with EACCES, code 13.
  const std::string plain = copy_of_child(
      "systemctl", perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  expect_report(stand_in(plain), {"restart", "quorvel"},
                kFailed +
                    "`systemctl restart quorvel` *Failed!*\n"
                    "```Os { code: 13, kind: PermissionDenied, message: \"Permission "
                    "denied\" }```");
}

// An executable script named systemctl is put first on PATH; the report shows the child's output
// (real, exit 4) rather than the script's, so the program is not looked up through PATH.
TEST_F(RestartServiceTest, PathIsNeverSearched) {
  const std::string impostor_dir = dir_.path() + "/bin";
  std::filesystem::create_directory(impostor_dir);
  std::ofstream(impostor_dir + "/systemctl") << "#!/bin/sh\necho impostor\nexit 7\n";
  std::filesystem::permissions(impostor_dir + "/systemctl", std::filesystem::perms::owner_all);
  const auto prepare = [&]() -> std::string {
    const char* path = std::getenv("PATH");
    // When PATH is unset, a default list is appended so that the extra folder still comes first.
    const std::string value = impostor_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    if (::setenv("PATH", value.c_str(), 1) != 0) return "setenv PATH failed";
    return stand_in(kChild)();
  };
  expect_report(prepare, {"out=real;exit=4", "quorvel"},
                kFailed +
                    "`systemctl out=real;exit=4 quorvel` *Failed!*\n"
                    "```real```\n```-- stderr is empty --```");
}

TEST_F(RestartServiceTest, ChildSeesTheEnvironmentOfTheMoment) {
  // The variables are set just before the restart, inside the namespace; exit=1 makes the report
  // include stdout so that their values can be compared.
  const auto prepare = [&]() -> std::string {
    if (::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1) != 0 ||
        ::setenv("SSL_CERT_DIR", "/etc/ssl/certs", 1) != 0) {
      return "setenv failed";
    }
    return stand_in(kChild)();
  };
  expect_report(prepare, {"env=SSL_CERT_FILE;env=SSL_CERT_DIR;exit=1", "quorvel"},
                kFailed +
                    "`systemctl env=SSL_CERT_FILE;env=SSL_CERT_DIR;exit=1 quorvel` *Failed!*\n"
                    "```SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt\n"
                    "SSL_CERT_DIR=/etc/ssl/certs\n```\n```-- stderr is empty --```");
}

}  // namespace
}  // namespace quorvel::watch
