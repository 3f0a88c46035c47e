#include "watch/process_runner.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "core/unique_fd.h"

extern char** environ;

namespace quorvel::watch {
namespace {

using Started = Result<pid_t, StartError>;

// posix_spawnp reports a failed exec to its caller only from glibc 2.24 on; older versions
// start the child and let it exit with status 127.
bool spawn_reports_exec_errors() { return libc_version_at_least(gnu_get_libc_version(), 2, 24); }

// NUL-terminated copies of the program and its arguments, and the argv array over them.
// Not copyable: argv points into strings.
class ArgumentVector {
 public:
  ArgumentVector(std::string_view program, std::span<const std::string> args) {
    strings_.reserve(args.size() + 1);
    strings_.emplace_back(program);
    for (const std::string& arg : args) strings_.push_back(arg);
    argv_.reserve(strings_.size() + 1);
    for (std::string& s : strings_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
  }
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;

  const char* path() const { return strings_.front().c_str(); }
  char* const* argv() const { return argv_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> argv_;
};

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe, StartError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(StartError::os(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd, StartError> open_null_for_reading() {
  int fd;
  do {
    fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(StartError::os(errno));
  return UniqueFd(fd);
}

// Waits for pid, repeating on EINTR. Returns the wait status or the error number.
Result<int, StartError> wait_for(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return tl::unexpected(StartError::os(errno));
  return status;
}

class SpawnFileActions {
 public:
  SpawnFileActions() { error_ = ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() {
    if (error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;  // owns the C library's record
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  int init_error() const { return error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { error_ = ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() {
    if (error_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;  // owns the C library's record
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int init_error() const { return error_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int error_;
};

Started spawn_child(const ArgumentVector& args, const int (&child_fds)[3]) {
  SpawnFileActions actions;
  if (actions.init_error() != 0) return tl::unexpected(StartError::os(actions.init_error()));
  for (int target = 0; target < 3; ++target) {
    // glibc clears close-on-exec when a descriptor is already in its place.
    if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), child_fds[target], target)) {
      return tl::unexpected(StartError::os(e));
    }
  }

  SpawnAttributes attr;
  if (attr.init_error() != 0) return tl::unexpected(StartError::os(attr.init_error()));
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t to_default;
  sigemptyset(&to_default);
  sigaddset(&to_default, SIGPIPE);
  int e = ::posix_spawnattr_setsigmask(attr.get(), &empty);
  if (e == 0) e = ::posix_spawnattr_setsigdefault(attr.get(), &to_default);
  if (e == 0)
    e = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (e != 0) return tl::unexpected(StartError::os(e));

  pid_t pid = -1;
  e = ::posix_spawnp(&pid, args.path(), actions.get(), attr.get(), args.argv(), environ);
  if (e != 0) return tl::unexpected(StartError::os(e));
  return pid;
}

// In the child after fork: only async-signal-safe calls until exec. A failure is reported as
// the error number on status_fd, which exec closes on success.
[[noreturn]] void exec_in_child(const ArgumentVector& args, const int (&child_fds)[3],
                                int status_fd) {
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
    ::execv(args.path(), args.argv());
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

Started fork_child(const ArgumentVector& args, const int (&child_fds)[3]) {
  auto status = make_pipe();
  if (!status) return tl::unexpected(status.error());

  const pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected(StartError::os(errno));
  if (pid == 0) exec_in_child(args, child_fds, status->write.get());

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
    (void)wait_for(pid);
    return tl::unexpected(StartError::os(error));
  }
  return pid;
}

// One captured stream: its read end, open until the end of the stream, and the bytes so far.
struct Capture {
  UniqueFd fd;
  std::string bytes;
};

void set_nonblocking(int fd, bool on) {
  int value = on ? 1 : 0;
  ::ioctl(fd, FIONBIO, &value);
}

// Reads what is available (all of it when the descriptor blocks: to the end). Closes the read
// end at the end of the stream, and on a read error, so that the child then gets EPIPE rather
// than waiting on a pipe that nobody reads.
void read_available(Capture& capture) {
  char chunk[64 * 1024];
  while (capture.fd) {
    const ssize_t n = ::read(capture.fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      capture.bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    capture.fd.reset();
  }
}

// Reads both streams to their ends together, so that neither pipe can fill up and block the
// child while the other is being waited on.
void capture_both(Capture& out, Capture& err) {
  set_nonblocking(out.fd.get(), true);
  set_nonblocking(err.fd.get(), true);
  while (out.fd && err.fd) {
    pollfd fds[2] = {{out.fd.get(), POLLIN, 0}, {err.fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Without poll neither stream can be read safely: stop capturing.
      out.fd.reset();
      err.fd.reset();
      return;
    }
    if (fds[0].revents != 0) read_available(out);
    if (fds[1].revents != 0) read_available(err);
  }
  Capture& rest = out.fd ? out : err;
  if (rest.fd) {
    set_nonblocking(rest.fd.get(), false);
    read_available(rest);
  }
}

}  // namespace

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

Result<Finished, StartError> run_captured(std::string_view program,
                                          std::span<const std::string> args, RunOptions options) {
  if (holds_nul(program)) return tl::unexpected(StartError::nul_byte());
  for (const std::string& arg : args) {
    if (holds_nul(arg)) return tl::unexpected(StartError::nul_byte());
  }
  const ArgumentVector argv(program, args);

  auto null_fd = open_null_for_reading();
  if (!null_fd) return tl::unexpected(null_fd.error());
  auto out_pipe = make_pipe();
  if (!out_pipe) return tl::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return tl::unexpected(err_pipe.error());

  const int child_fds[3] = {null_fd->get(), out_pipe->write.get(), err_pipe->write.get()};
  const Started child = (!options.force_fork && spawn_reports_exec_errors())
                            ? spawn_child(argv, child_fds)
                            : fork_child(argv, child_fds);
  // The child holds its own copies; ours would keep the pipes from ever ending.
  null_fd->reset();
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (!child) return tl::unexpected(child.error());

  Capture out{std::move(out_pipe->read), {}};
  Capture err{std::move(err_pipe->read), {}};
  capture_both(out, err);

  auto status = wait_for(*child);
  if (!status) return tl::unexpected(status.error());
  return Finished{*status, std::move(out.bytes), std::move(err.bytes)};
}

}  // namespace quorvel::watch
