#include "core/child_process.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

extern char** environ;

namespace quorvel {
namespace {

// posix_spawnp reports a failed exec to its caller only from glibc 2.24 on; older versions
// start the child and let it exit with status 127.
bool spawn_reports_exec_errors() { return libc_version_at_least(gnu_get_libc_version(), 2, 24); }

Error start_error(int err) { return posix_error("cannot start a child", err); }

// Owns one of the C library's posix_spawn records: initialised on construction (init_error()
// tells whether that worked) and destroyed with the owner.
template <typename Record, int (*Init)(Record*), int (*Destroy)(Record*)>
class SpawnRecord {
 public:
  SpawnRecord() { error_ = Init(&record_); }
  ~SpawnRecord() {
    if (error_ == 0) Destroy(&record_);
  }
  SpawnRecord(const SpawnRecord&) = delete;
  SpawnRecord& operator=(const SpawnRecord&) = delete;

  int init_error() const { return error_; }
  Record* get() { return &record_; }

 private:
  Record record_;
  int error_;
};

using SpawnFileActions = SpawnRecord<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                     ::posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnRecord<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

Result<pid_t> spawn_child(const ArgumentVector& args, const int (&child_fds)[3],
                          char* const* environment) {
  SpawnFileActions actions;
  if (actions.init_error() != 0) return tl::unexpected(start_error(actions.init_error()));
  for (int target = 0; target < 3; ++target) {
    // glibc clears close-on-exec when a descriptor is already in its place.
    if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), child_fds[target], target)) {
      return tl::unexpected(start_error(e));
    }
  }

  SpawnAttributes attr;
  if (attr.init_error() != 0) return tl::unexpected(start_error(attr.init_error()));
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t to_default;
  sigemptyset(&to_default);
  sigaddset(&to_default, SIGPIPE);
  int e = ::posix_spawnattr_setsigmask(attr.get(), &empty);
  if (e == 0) e = ::posix_spawnattr_setsigdefault(attr.get(), &to_default);
  if (e == 0)
    e = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (e != 0) return tl::unexpected(start_error(e));

  pid_t pid = -1;
  e = ::posix_spawnp(&pid, args.path(), actions.get(), attr.get(), args.argv(), environment);
  if (e != 0) return tl::unexpected(start_error(e));
  return pid;
}

// In the child after fork: only async-signal-safe calls until exec. A failure is reported as
// the error number on status_fd, which exec closes on success.
[[noreturn]] void exec_in_child(const ArgumentVector& args, const int (&child_fds)[3],
                                char* const* environment, int status_fd) {
  int error = 0;
  for (int target = 0; target < 3 && error == 0; ++target) {
    const int fd = child_fds[target];
    if (fd == target) {
      // dup2 onto itself would keep close-on-exec set.
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) error = errno;
      continue;
    }
    while (::dup2(fd, target) < 0) {
      if (errno != EINTR) {
        error = errno;
        break;
      }
    }
  }
  if (error == 0) {
    sigset_t empty;
    sigemptyset(&empty);
    ::pthread_sigmask(SIG_SETMASK, &empty, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Not execvp: it would hand a file without a "#!" line to /bin/sh, where posix_spawnp
    // fails with ENOEXEC, and the outcome would depend on the start path.
    ::execve(args.path(), args.argv(), environment);
    error = errno;
  }
  const char* p = reinterpret_cast<const char*>(&error);
  std::size_t left = sizeof error;
  while (left > 0) {
    const ssize_t n = ::write(status_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(1);
}

Result<pid_t> fork_child(const ArgumentVector& args, const int (&child_fds)[3],
                         char* const* environment) {
  auto status = make_pipe();
  if (!status) return tl::unexpected(status.error());

  const pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected(start_error(errno));
  if (pid == 0) exec_in_child(args, child_fds, environment, status->write.get());

  status->write.reset();
  // The pipe ends without data once exec has succeeded; otherwise it brings the error number.
  int error = 0;
  char* p = reinterpret_cast<char*>(&error);
  std::size_t got = 0;
  while (got < sizeof error) {
    const ssize_t n = ::read(status->read.get(), p + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof error) {
    (void)wait_for_child(pid);
    return tl::unexpected(start_error(error));
  }
  return pid;
}

using Clock = std::chrono::steady_clock;

// waitpid(pid, WNOHANG), repeated while interrupted: the wait status when pid has ended.
Result<std::optional<int>> look_for_end(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return tl::unexpected(posix_error("waitpid", errno));
  if (r == 0) return std::optional<int>();
  return std::optional<int>(status);
}

// Whole milliseconds until deadline, rounded up so that a wake-up is never early; at least 0.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);  // later polls cover the rest
}

}  // namespace

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Close-on-exec by the kernel's own rule for pidfds.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(posix_error("pipe2", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void enlarge_pipe(int fd) {
  constexpr int kLargePipeSize = 1 << 20;
  (void)::fcntl(fd, F_SETPIPE_SZ, kLargePipeSize);
}

ArgumentVector::ArgumentVector(std::string_view program, std::span<const std::string> args) {
  strings_.reserve(args.size() + 1);
  strings_.emplace_back(program);
  for (const std::string& arg : args) strings_.push_back(arg);
  argv_.reserve(strings_.size() + 1);
  for (std::string& s : strings_) argv_.push_back(s.data());
  argv_.push_back(nullptr);
}

Result<pid_t> start_child(const ArgumentVector& args, const int (&child_fds)[3],
                          StartOptions options) {
  char* const* environment = options.environment != nullptr ? options.environment : environ;
  return (!options.force_fork && spawn_reports_exec_errors())
             ? spawn_child(args, child_fds, environment)
             : fork_child(args, child_fds, environment);
}

Result<int> wait_for_child(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return tl::unexpected(posix_error("waitpid", errno));
  return status;
}

Result<std::optional<int>> wait_for_child_until(pid_t pid, Clock::time_point deadline,
                                                WaitOptions options) {
  UniqueFd pidfd = options.force_polling ? UniqueFd() : open_pidfd(pid);
  for (;;) {
    auto ended = look_for_end(pid);
    if (!ended || *ended) return ended;
    const int wait_ms = milliseconds_until(deadline);
    if (wait_ms == 0) return std::optional<int>();
    if (pidfd) {
      pollfd ready{pidfd.get(), POLLIN, 0};
      if (::poll(&ready, 1, wait_ms) >= 0 || errno == EINTR) continue;
      pidfd.reset();  // poll itself failed: fall back to looking again and again
    }
    // A few milliseconds between looks: a prompt answer at a few hundred wake-ups a second.
    const timespec pause{0, std::min(wait_ms, 5) * 1'000'000L};
    ::nanosleep(&pause, nullptr);
  }
}

bool libc_version_at_least(std::string_view version, int major, int minor) {
  int found_major = 0;
  int found_minor = 0;
  const char* const end = version.data() + version.size();
  auto [p, ec] = std::from_chars(version.data(), end, found_major);
  if (ec != std::errc() || p == end || *p != '.') return false;
  auto [q, ec2] = std::from_chars(p + 1, end, found_minor);
  if (ec2 != std::errc()) return false;
  (void)q;
  return found_major > major || (found_major == major && found_minor >= minor);
}

}  // namespace quorvel
