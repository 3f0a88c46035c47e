// A stand-in for the sender program, started by the launcher's tests in its place. Its argument
// list is only its own path (as the launcher gives it), so what it does comes from the
// environment, which the launcher passes on as it is:
//
//   QUORVEL_SENDER_STAND_IN=record  read standard input to its end, then write into the folder
//                                   QUORVEL_SENDER_STAND_IN_RECORD: "input" (the bytes read),
//                                   "argv" (the arguments, each followed by a NUL), "environ"
//                                   (the entries, each followed by a NUL), "fds" (the open
//                                   descriptors, "0 1 2 ") and "signals" ("sigmask=empty
//                                   sigpipe=default" or what else it found); exit 0
//   ...=line                        read its input, write "error sending request: stand-in\n" on
//                                   standard error (as the real sender reports a failed
//                                   delivery) and exit 0
//   ...=exit-N                      read its input, exit with status N
//   ...=kill                        end by SIGKILL before reading anything
//   ...=close                       close standard input unread, sleep 200 ms, exit 0
//   ...=head                        read the message's first 4 bytes, exit 0
//   ...=frame                       read exactly the message, as its lengths say, and exit 0
//                                   without waiting for the end of its input
//   ...=late-reader                 sleep 1 second, read its input to its end, sleep 60 seconds
//   ...=sleep                       never read; sleep 60 seconds (longer than any test waits)

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

void write_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) ::_exit(120);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) ::_exit(121);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::string read_input() {
  std::string input;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n == 0) return input;
    if (n < 0) ::_exit(122);
    input.append(chunk, static_cast<std::size_t>(n));
  }
}

// Reads exactly n bytes of standard input; ends the stand-in when the input ends first.
std::string read_exactly(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::read(0, bytes.data() + got, n - got);
    if (r <= 0) ::_exit(127);
    got += static_cast<std::size_t>(r);
  }
  return bytes;
}

// An 8-byte length, least significant byte first.
std::size_t read_length() {
  const std::string bytes = read_exactly(8);
  std::size_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  return n;
}

// The open descriptors in ascending order, each followed by a blank: "0 1 2 ".
std::string open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) ::_exit(123);
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // The listing's own descriptor is not one the stand-in was given.
    if (entry->d_name[0] != '.' && fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string list;
  for (int fd : fds) list += std::to_string(fd) + " ";
  return list;
}

std::string signal_state() {
  sigset_t mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  bool empty = true;
  for (int s = 1; s < NSIG; ++s) empty = empty && sigismember(&mask, s) == 0;
  struct sigaction pipe {};
  ::sigaction(SIGPIPE, nullptr, &pipe);
  return std::string(empty ? "sigmask=empty" : "sigmask=blocked") +
         (pipe.sa_handler == SIG_DFL ? " sigpipe=default" : " sigpipe=changed");
}

void record(int argc, char** argv) {
  const char* folder = std::getenv("QUORVEL_SENDER_STAND_IN_RECORD");
  if (folder == nullptr) ::_exit(124);
  const std::string dir = folder;
  const std::string input = read_input();
  std::string args;
  for (int i = 0; i < argc; ++i) (args += argv[i]) += '\0';
  std::string entries;
  for (char** entry = environ; *entry != nullptr; ++entry) (entries += *entry) += '\0';
  write_file(dir + "/input", input);
  write_file(dir + "/argv", args);
  write_file(dir + "/environ", entries);
  write_file(dir + "/fds", open_descriptors());
  write_file(dir + "/signals", signal_state());
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode_text = std::getenv("QUORVEL_SENDER_STAND_IN");
  const std::string_view mode = mode_text != nullptr ? mode_text : "";
  if (mode == "record") {
    record(argc, argv);
    return 0;
  }
  if (mode == "line") {
    (void)read_input();
    const char line[] = "error sending request: stand-in\n";
    return ::write(2, line, sizeof line - 1) == sizeof line - 1 ? 0 : 125;
  }
  if (mode.starts_with("exit-")) {
    (void)read_input();
    return std::atoi(std::string(mode.substr(5)).c_str());
  }
  if (mode == "kill") {
    ::kill(::getpid(), SIGKILL);
  }
  if (mode == "close") {
    ::close(0);
    ::usleep(200'000);
    return 0;
  }
  if (mode == "head") {
    (void)read_exactly(4);
    return 0;
  }
  if (mode == "frame") {
    (void)read_exactly(4);              // tag
    (void)read_exactly(read_length());  // key
    (void)read_exactly(8);              // chat id
    (void)read_exactly(read_length());  // text
    return 0;
  }
  if (mode == "late-reader") {
    ::sleep(1);
    (void)read_input();
    ::sleep(60);
    return 0;
  }
  if (mode == "sleep") {
    ::sleep(60);
    return 0;
  }
  return 126;
}
