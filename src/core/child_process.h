#pragma once

// Starting a child program and waiting for it: what the restart's runner and the sender's
// launcher share.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace quorvel {

// The two ends of a pipe, both close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// pipe2(O_CLOEXEC). Errors: pipe2's error number.
[[nodiscard]] Result<Pipe> make_pipe();

// Lets the pipe that fd is an end of hold 1 MiB (the most that an unprivileged process may ask
// for by default) instead of 64 KiB, so that a hundred megabytes cross it in a hundred fills
// rather than sixteen hundred, each a wait of one side for the other. Where the kernel refuses
// (a lower /proc/sys/fs/pipe-max-size, the user's pipe pages used up) the pipe stays as it was.
void enlarge_pipe(int fd);

// NUL-terminated copies of a program and its arguments, and the argv array over them: argv[0]
// is the program itself, then args. Not copyable: argv points into the copies.
// REQUIRES: neither program nor an argument holds a NUL byte (the caller checks).
class ArgumentVector {
 public:
  ArgumentVector(std::string_view program, std::span<const std::string> args);
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;

  [[nodiscard]] const char* path() const { return strings_.front().c_str(); }
  [[nodiscard]] char* const* argv() const { return argv_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> argv_;
};

struct StartOptions {
  // Use fork and exec even where posix_spawnp would be chosen.
  bool force_fork = false;
  // The child's environment, "NAME=value" entries ended by a null pointer; null gives it the
  // current environment. Must stay valid until start_child returns.
  char* const* environment = nullptr;
};

// Starts args.path() with args.argv(), child_fds[0], [1] and [2] as its descriptors 0, 1 and 2,
// the environment of options (by default the current one), an empty signal mask and SIGPIPE at
// its default action. It gets no other descriptor of the process, provided that every one is
// close-on-exec. The program is run as named, never looked up in PATH, and the same way
// whichever start path is taken: a file without a "#!" line fails with ENOEXEC, it is not
// handed to /bin/sh.
// posix_spawnp where the C library reports a failed exec to its caller (glibc 2.24 on), else
// fork and execve, the child passing a failed exec's error number back on a pipe.
// REQUIRES: args.path() contains "/" (posix_spawnp would search PATH for a bare name).
// Returns the child's pid, which the caller must wait for. Errors: the error number of the
// failed start (ENOENT, EACCES, ENOEXEC, EAGAIN, ...); a child whose exec failed has already
// been waited for. The caller's copies of child_fds stay open either way.
[[nodiscard]] Result<pid_t> start_child(const ArgumentVector& args, const int (&child_fds)[3],
                                        StartOptions options = {});

// waitpid(pid, 0), repeated while interrupted. The wait status, or waitpid's error number.
[[nodiscard]] Result<int> wait_for_child(pid_t pid);

struct WaitOptions {
  // Sleep and look again (waitpid with WNOHANG) even where a pidfd could be polled.
  bool force_polling = false;
};

// Waits for pid to end, at most until deadline (the monotonic clock). Sleeps in poll on a pidfd
// (Linux 5.3 on), else in short sleeps between waitpid(WNOHANG) looks. Interrupted calls are
// repeated with the time left.
// Returns the wait status once pid has ended and been reaped; nullopt when the deadline came
// first (pid then still runs, or has ended unreaped: the caller kills and waits for it).
// Errors: waitpid's error number (ECHILD when pid is not a child of this process).
[[nodiscard]] Result<std::optional<int>> wait_for_child_until(
    pid_t pid, std::chrono::steady_clock::time_point deadline, WaitOptions options = {});

// A descriptor that becomes readable once pid has ended (pidfd_open, Linux 5.3 on),
// close-on-exec; an empty one where the kernel offers none or it cannot be made.
// REQUIRES: pid is an unreaped child of this process, so that it names no other process.
[[nodiscard]] UniqueFd open_pidfd(pid_t pid);

// True when a C library version text such as "2.36" is at least major.minor.
[[nodiscard]] bool libc_version_at_least(std::string_view version, int major, int minor);

}  // namespace quorvel
