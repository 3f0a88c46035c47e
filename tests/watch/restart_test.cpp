#include "watch/restart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "test_support.h"

namespace quorvel::watch {
namespace {

using testing_support::count_open_fds;
using testing_support::kChild;
using testing_support::no_child_left;

constexpr int kSkipStatus = 77;
constexpr int kSetupFailedStatus = 78;

// What a run inside the private mount namespace gave back.
struct NamespaceRun {
  int status = -1;     // exit status of the namespace child
  std::string output;  // what it wrote: the result, or why it could not set up
};

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Forks a child that moves into a private mount namespace (nothing it mounts is seen outside),
// calls prepare (an empty answer means success, otherwise the reason it failed) and then body,
// and hands body's answer back. The real /usr/bin/systemctl is never touched.
NamespaceRun in_private_mounts(const std::function<std::string()>& prepare,
                               const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe2 failed"};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {-1, "fork failed"};
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNS) != 0) {
      write_all(fds[1], std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
      ::_exit(kSkipStatus);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      write_all(fds[1], std::string("making / private: ") + std::strerror(errno));
      ::_exit(kSkipStatus);
    }
    if (std::string failure = prepare(); !failure.empty()) {
      write_all(fds[1], failure);
      ::_exit(kSetupFailedStatus);
    }
    write_all(fds[1], body());
    ::_exit(0);
  }
  ::close(fds[1]);
  NamespaceRun run;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Gives this namespace a /usr/bin/systemctl where the system has none (a minimal machine
// without systemd): an overlay over /usr/bin whose upper layer holds an empty file. The layers
// live on a tmpfs mounted at scratch, since an overlay cannot be the upper layer of another.
std::string make_systemctl_exist(const std::string& scratch) {
  if (::access("/usr/bin/systemctl", F_OK) == 0) return "";
  const std::string upper = scratch + "/upper";
  const std::string work = scratch + "/work";
  // Each namespace mounts its own tmpfs there; the folder itself outlives the namespace.
  if (::mkdir(scratch.c_str(), 0755) != 0 && errno != EEXIST) return failed("mkdir " + scratch);
  if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    return failed("tmpfs at " + scratch);
  }
  if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0) {
    return failed("mkdir in " + scratch);
  }
  const int fd = ::open((upper + "/systemctl").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
  if (fd < 0) return failed("creating the empty systemctl");
  ::close(fd);
  const std::string options = "lowerdir=/usr/bin,upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) != 0) {
    return failed("overlay over /usr/bin");
  }
  return "";
}

// Binds source over /usr/bin/systemctl, which is made to exist first when it does not.
std::string bind_over_systemctl(const std::string& source, const std::string& scratch) {
  if (std::string failure = make_systemctl_exist(scratch); !failure.empty()) return failure;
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
  const int fds_before = count_open_fds();
  std::string result = restart_service(systemctl);
  result += count_open_fds() == fds_before ? "|no descriptor left" : "|descriptor left open";
  result += no_child_left() ? "|no child left" : "|child left";
  return result;
}

constexpr std::string_view kLeftNothing = "|no descriptor left|no child left";

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/quorvel-restart-XXXXXX";
    path_ = ::mkdtemp(name) != nullptr ? name : "";
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  TempDir(const TempDir&) = delete;  // one owner removes the folder
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class RestartServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    ASSERT_FALSE(dir_.path().empty());
    testing_support::mark_inherited_fds_cloexec();
  }

  void TearDown() override { EXPECT_TRUE(no_child_left()); }

  // Runs restart_service in a namespace where prepare has arranged /usr/bin/systemctl.
  void expect_report(const std::function<std::string()>& prepare,
                     const settings::Systemctl& systemctl, const std::string& report) {
    const NamespaceRun run =
        in_private_mounts(prepare, [&] { return restart_and_check(systemctl); });
    if (run.status == kSkipStatus) GTEST_SKIP() << run.output;
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, report + std::string(kLeftNothing));
  }

  // A preparation that puts source in the place of /usr/bin/systemctl.
  std::function<std::string()> stand_in(const std::string& source) {
    return [source, scratch = dir_.path() + "/usr-bin"] {
      return bind_over_systemctl(source, scratch);
    };
  }

  std::string copy_of_child(const std::string& name, std::filesystem::perms perms) {
    const std::string path = dir_.path() + "/" + name;
    std::filesystem::copy_file(kChild, path);
    std::filesystem::permissions(path, perms);
    return path;
  }

  TempDir dir_;
};

const std::string kFailed = "\xF0\x9F\x91\xB9 ";
const std::string kSuccess = "\xF0\x9F\x8C\xBB ";

TEST_F(RestartServiceTest, StandInReportsByOutcome) {
  struct Case {
    settings::Systemctl systemctl;
    std::string report;
  };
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
  const std::string plain = copy_of_child(
      "systemctl", perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  expect_report(stand_in(plain), {"restart", "quorvel"},
                kFailed +
                    "`systemctl restart quorvel` *Failed!*\n"
                    "```Os { code: 13, kind: PermissionDenied, message: \"Permission "
                    "denied\" }```");
}

TEST_F(RestartServiceTest, PathIsNeverSearched) {
  const std::string impostor_dir = dir_.path() + "/bin";
  std::filesystem::create_directory(impostor_dir);
  std::ofstream(impostor_dir + "/systemctl") << "#!/bin/sh\necho impostor\nexit 7\n";
  std::filesystem::permissions(impostor_dir + "/systemctl", std::filesystem::perms::owner_all);
  const auto prepare = [&]() -> std::string {
    const char* path = std::getenv("PATH");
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
