// A child program for the runner and restart tests. Its first argument is a script of actions
// separated by ';', each "name" or "name=value"; a value is percent-decoded (%0A, %3B, %FF...).
// The remaining arguments are only data (see "argv"). With no action left it exits with 0.
//
//   out=V, err=V      write V to standard output / standard error
//   bigout=N, bigerr=N write N bytes of the pattern "abc...z" repeated
//   exit=N            exit at once with code N
//   kill              end by SIGKILL
//   fds               "fds=0,1,2\n": the open descriptors, ascending
//   sigpipe           "sigpipe=default\n", "sigpipe=ignore\n" or "sigpipe=handler\n"
//   sigmask           "sigmask=empty\n" or "sigmask=blocked\n"
//   stdin             "stdin=<target of descriptor 0> <bytes read from it>\n"
//   argv              "argv0=<argv[0]>\n" then "<argv[2]><argv[3]>...\n"
//   env=NAME          "NAME=<value>\n" or "NAME unset\n"
//   text1=N, text2=N  write the first N bytes of the text stream (support/byte_stream.h) seeded
//   with
//                     the descriptor's number to standard output / standard error
//   noise1=N, noise2=N the same with the noise stream
//   textboth=N, noiseboth=N   both streams at once, alternating writes of a little more than
//                     a megabyte, so that the child blocks on each pipe in turn
//   close=FD          close descriptor FD
//   sleep=MS          sleep MS milliseconds
//   detach=MS         start a grandchild that moves 0, 1 and 2 onto /dev/null and sleeps MS
//                     milliseconds; write "grandchild=<pid>\n" to standard output
//   linger=MS         start a grandchild that keeps 0, 1 and 2, sleeps MS milliseconds, then
//                     writes "late\n" to standard output

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "support/byte_stream.h"

namespace {

using quorvel::test_support::append_stream;
using quorvel::test_support::StreamKind;

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) ::_exit(120);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  ::_exit(121);
}

std::string percent_decode(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      out += static_cast<char>(hex_digit(v[i + 1]) * 16 + hex_digit(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

void write_pattern(int fd, std::size_t count) {
  std::string block;
  for (int i = 0; i < 4096; ++i) block += static_cast<char>('a' + i % 26);
  std::size_t offset = 0;
  while (count > 0) {
    // Keep the pattern continuous across blocks: byte i of the stream is 'a' + i % 26.
    const std::size_t start = offset % 26;
    const std::size_t n = std::min(count, block.size() - 26);
    write_all(fd, std::string_view(block).substr(start, n));
    offset += n;
    count -= n;
  }
}

// Writes the first `count` bytes of the stream of `kind` to each descriptor in fds, a chunk
// to each in turn. A chunk is larger than a pipe holds, so the writer blocks on every pipe.
void write_streams(StreamKind kind, std::vector<int> fds, std::uint64_t count) {
  constexpr std::uint64_t kChunk = (1u << 20) + 7;
  std::string chunk;
  for (std::uint64_t at = 0; at < count; at += kChunk) {
    const std::uint64_t n = std::min(kChunk, count - at);
    for (const int fd : fds) {
      chunk.clear();
      append_stream(chunk, kind, static_cast<std::uint64_t>(fd), at, n);
      write_all(fd, chunk);
    }
  }
}

void sleep_ms(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&left, &left) != 0) {
  }
}

// Forks a grandchild that sleeps ms milliseconds, with its standard descriptors moved to
// /dev/null first when detach is set; afterwards a lingering one writes "late\n". Returns its
// pid in the child.
pid_t start_grandchild(long ms, bool detach) {
  const pid_t pid = ::fork();
  if (pid < 0) ::_exit(127);
  if (pid > 0) return pid;
  if (detach) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) ::_exit(127);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    if (null_fd > 2) ::close(null_fd);
  }
  sleep_ms(ms);
  if (!detach) write_all(1, "late\n");
  ::_exit(0);
}

std::string open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) ::_exit(122);
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string text = "fds=";
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(fds[i]);
  }
  return text + "\n";
}

std::string sigpipe_disposition() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) != 0) ::_exit(123);
  if (current.sa_handler == SIG_DFL) return "sigpipe=default\n";
  if (current.sa_handler == SIG_IGN) return "sigpipe=ignore\n";
  return "sigpipe=handler\n";
}

std::string signal_mask() {
  sigset_t mask;
  if (::sigprocmask(SIG_SETMASK, nullptr, &mask) != 0) ::_exit(124);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) return "sigmask=blocked\n";
  }
  return "sigmask=empty\n";
}

std::string standard_input() {
  char target[256];
  const ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target);
  if (n < 0) ::_exit(125);
  char buffer[64];
  const ssize_t got = ::read(0, buffer, sizeof buffer);
  return "stdin=" + std::string(target, static_cast<std::size_t>(n)) + " " + std::to_string(got) +
         "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view script = argc > 1 ? argv[1] : "";
  std::size_t pos = 0;
  while (pos <= script.size()) {
    std::size_t end = script.find(';', pos);
    if (end == std::string_view::npos) end = script.size();
    const std::string_view action = script.substr(pos, end - pos);
    pos = end + 1;
    if (action.empty()) continue;
    const std::size_t eq = action.find('=');
    const std::string_view name = action.substr(0, eq);
    const std::string value =
        eq == std::string_view::npos ? std::string() : percent_decode(action.substr(eq + 1));

    if (name == "out") {
      write_all(1, value);
    } else if (name == "err") {
      write_all(2, value);
    } else if (name == "bigout") {
      write_pattern(1, std::stoul(value));
    } else if (name == "bigerr") {
      write_pattern(2, std::stoul(value));
    } else if (name == "exit") {
      ::_exit(std::stoi(value));
    } else if (name == "kill") {
      ::raise(SIGKILL);
    } else if (name == "fds") {
      write_all(1, open_descriptors());
    } else if (name == "sigpipe") {
      write_all(1, sigpipe_disposition());
    } else if (name == "sigmask") {
      write_all(1, signal_mask());
    } else if (name == "stdin") {
      write_all(1, standard_input());
    } else if (name == "argv") {
      std::string text = "argv0=" + std::string(argv[0]) + "\n";
      for (int i = 2; i < argc; ++i) text += "<" + std::string(argv[i]) + ">";
      write_all(1, text + "\n");
    } else if (name == "env") {
      const char* v = std::getenv(value.c_str());
      write_all(1, v != nullptr ? value + "=" + v + "\n" : value + " unset\n");
    } else if (name == "text1" || name == "text2" || name == "noise1" || name == "noise2") {
      const StreamKind kind = name[0] == 't' ? StreamKind::kText : StreamKind::kNoise;
      write_streams(kind, {name.back() - '0'}, std::stoull(value));
    } else if (name == "textboth" || name == "noiseboth") {
      const StreamKind kind = name[0] == 't' ? StreamKind::kText : StreamKind::kNoise;
      write_streams(kind, {1, 2}, std::stoull(value));
    } else if (name == "close") {
      ::close(std::stoi(value));
    } else if (name == "sleep") {
      sleep_ms(std::stol(value));
    } else if (name == "detach") {
      const pid_t pid = start_grandchild(std::stol(value), true);
      write_all(1, "grandchild=" + std::to_string(pid) + "\n");
    } else if (name == "linger") {
      start_grandchild(std::stol(value), false);
    } else {
      write_all(2, "unknown action: " + std::string(name) + "\n");
      ::_exit(126);
    }
  }
  return 0;
}
