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

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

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
    } else {
      write_all(2, "unknown action: " + std::string(name) + "\n");
      ::_exit(126);
    }
  }
  return 0;
}
