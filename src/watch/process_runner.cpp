#include "watch/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/child_process.h"
#include "core/unique_fd.h"

namespace quorvel::watch {
namespace {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

StartError start_error(const Error& error) { return StartError::os(error.code); }

Result<UniqueFd, StartError> open_null_for_reading() {
  int fd;
  do {
    fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(StartError::os(errno));
  return UniqueFd(fd);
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
  if (!out_pipe) return tl::unexpected(start_error(out_pipe.error()));
  auto err_pipe = make_pipe();
  if (!err_pipe) return tl::unexpected(start_error(err_pipe.error()));
  enlarge_pipe(out_pipe->read.get());
  enlarge_pipe(err_pipe->read.get());

  const int child_fds[3] = {null_fd->get(), out_pipe->write.get(), err_pipe->write.get()};
  const Result<pid_t> child =
      start_child(argv, child_fds, StartOptions{.force_fork = options.force_fork});
  // The child holds its own copies; ours would keep the pipes from ever ending.
  null_fd->reset();
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (!child) return tl::unexpected(start_error(child.error()));

  Capture out{std::move(out_pipe->read), {}};
  Capture err{std::move(err_pipe->read), {}};
  capture_both(out, err);

  const Result<int> status = wait_for_child(*child);
  if (!status) return tl::unexpected(start_error(status.error()));
  return Finished{*status, std::move(out.bytes), std::move(err.bytes)};
}

}  // namespace quorvel::watch
