#include "notify/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <utility>
#include <vector>

#include "core/child_process.h"
#include "core/unique_fd.h"
#include "notify/ca_locations.h"
#include "notify/sender_message.h"
#include "settings/settings.h"

extern char** environ;

namespace quorvel::notify {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLinePrefix = "error sending request: ";

std::string failure_line(std::string_view cause) {
  std::string line(kLinePrefix);
  line += cause;
  line += '\n';
  return line;
}

// How the hand-over of the message ended.
enum class HandOver {
  kDone,         // every byte written
  kSenderEnded,  // the sender ended first
  kRefused,      // the sender closed its end first (EPIPE) or writing failed otherwise
  kTimedOut,     // the deadline came first
};

// Writes every byte of pieces, in order, to the non-blocking fd, waiting in poll while the
// pipe is full, at most until deadline. pidfd, when valid, ends the wait as soon as the sender
// has ended: while the caller keeps a reading end of its own the pipe never reports that its
// reader has gone.
HandOver write_until(int fd, int pidfd, std::span<const std::string_view> pieces,
                     Clock::time_point deadline) {
  for (std::string_view rest : pieces) {
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return HandOver::kRefused;
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return HandOver::kTimedOut;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // poll passes over the entry of an invalid pidfd (-1). POLLERR on fd (the reader has
      // gone) makes the next write fail with EPIPE.
      pollfd ready[2] = {{fd, POLLOUT, 0}, {pidfd, POLLIN, 0}};
      if (::poll(ready, 2, static_cast<int>(std::min<long long>(ms, 1'000'000))) < 0 &&
          errno != EINTR) {
        return HandOver::kRefused;
      }
      if ((ready[1].revents & POLLIN) != 0) return HandOver::kSenderEnded;
    }
  }
  return HandOver::kDone;
}

// The bytes still waiting in the pipe that fd reads, or 0 when they cannot be counted.
int unread_bytes(const UniqueFd& fd) {
  int count = 0;
  if (!fd || ::ioctl(fd.get(), FIONREAD, &count) < 0) return 0;
  return count;
}

// taken: the whole message was written and the sender left none of it in the pipe.
std::optional<std::string> line_for_status(int status, bool taken) {
  if (WIFSIGNALED(status)) {
    return failure_line("the sender was killed by signal " + std::to_string(WTERMSIG(status)));
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 0) {
    if (taken) return std::nullopt;
    return failure_line("the sender ended before taking the message");
  }
  if (code == kUnreadableMessageStatus) {
    return failure_line("the sender could not read the message");
  }
  return failure_line("the sender ended with exit status " + std::to_string(code));
}

// The entries of environment that the sender gets, ended by a null pointer: every one but those
// that the settings read. The sender reads no settings, and a bot key put there never reaches it.
// The pointers are environment's own.
std::vector<char*> sender_environment(char* const* environment) {
  std::vector<char*> kept;
  for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    if (!settings::is_settings_variable(*entry)) kept.push_back(*entry);
  }
  kept.push_back(nullptr);
  return kept;
}

void write_to_stderr(const std::string& line) {
  // One fwrite on the unbuffered stream: one write(2), taken under the stream's lock.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string sender_not_started_line(int err) {
  return failure_line("cannot start the sender: " + os_error_text(err));
}

std::string sender_not_found_line(int err) {
  return failure_line("cannot find the sender: cannot read /proc/self/exe: " + os_error_text(err));
}

std::string_view sender_relative_path() { return QUORVEL_SENDER_RELATIVE_PATH; }

std::string sender_path_beside(std::string_view exe, std::string_view relative) {
  std::string path(exe.substr(0, exe.rfind('/') + 1));
  path += relative;
  return path;
}

Result<std::string> sender_path() {
  std::string exe(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (n < 0) return tl::unexpected(posix_error("readlink /proc/self/exe", errno));
    if (static_cast<std::size_t>(n) < exe.size()) {
      exe.resize(static_cast<std::size_t>(n));
      break;
    }
    exe.resize(exe.size() * 2);  // the link may have been cut short
  }
  return sender_path_beside(exe, sender_relative_path());
}

std::optional<std::string> run_sender(const std::string& program,
                                      const settings::Telegram& telegram, std::string_view text,
                                      std::chrono::nanoseconds limit) {
  auto pipe = make_pipe();
  if (!pipe) return sender_not_started_line(pipe.error().code);
  enlarge_pipe(pipe->write.get());
  // Only this end: the sender's standard input stays a blocking pipe.
  const int flags = ::fcntl(pipe->write.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe->write.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return sender_not_started_line(errno);
  }

  const ArgumentVector argv(program, {});
  const int child_fds[3] = {pipe->read.get(), STDOUT_FILENO, STDERR_FILENO};
  const std::vector<char*> environment = sender_environment(environ);
  const auto started_at = Clock::now();
  const Result<pid_t> child = start_child(argv, child_fds, {.environment = environment.data()});
  if (!child) return sender_not_started_line(child.error().code);
  // One deadline for the hand-over and the run together.
  const auto deadline = started_at + limit;

  // The check keeps its copy of the pipe's reading end, so that what the sender leaves unread
  // can be counted once it has ended: only that tells a sender that ended with status 0 before
  // taking a message that fit in the pipe from one that took it. The copy keeps the sender's
  // end of file as it is (that comes with the closing of the writing end), but it hides the
  // sender's going from the writing end, so the hand-over watches the sender's pidfd instead.
  // Without a pidfd the copy goes at once, and a sender that goes is seen as EPIPE.
  const UniqueFd pidfd = open_pidfd(*child);
  if (!pidfd) pipe->read.reset();

  const std::string head = sender_message_head(telegram, text.size());
  const std::string_view pieces[] = {head, text};
  const HandOver hand_over = write_until(pipe->write.get(), pidfd.get(), pieces, deadline);
  pipe->write.reset();  // the end of the sender's input

  Result<std::optional<int>> ended = std::optional<int>();
  if (hand_over != HandOver::kTimedOut) ended = wait_for_child_until(*child, deadline);
  if (!ended) {
    // Not our child any more (reaped elsewhere): nothing left to kill or wait for.
    return failure_line("cannot wait for the sender: " + os_error_text(ended.error().code));
  }
  if (!ended->has_value()) {
    ::kill(*child, SIGKILL);
    (void)wait_for_child(*child);
    return failure_line("operation timed out");
  }
  return line_for_status(**ended, hand_over == HandOver::kDone && unread_bytes(pipe->read) == 0);
}

void send_through_sender(const settings::Telegram& telegram, std::string_view text) {
  if (telegram.api_key.empty() || telegram.chat_id == 0) return;
  // Once per process, as the client build did when it ran in this process; the sender finds
  // the same paths again, since they exist.
  static const bool searched = (locate_ca_certificates(), true);
  (void)searched;
  const Result<std::string> program = sender_path();
  const std::optional<std::string> line = program
                                              ? run_sender(*program, telegram, text, kSenderLimit)
                                              : sender_not_found_line(program.error().code);
  if (line) write_to_stderr(*line);
}

}  // namespace quorvel::notify
