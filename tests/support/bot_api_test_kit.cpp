#include "support/bot_api_test_kit.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/unique_fd.h"

// The process environment, read in rerun_test_binary to build the child's environment.
extern char** environ;

namespace quorvel::test_support {

namespace {

std::string read_fd_from_start(int fd) {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    // pread from an explicit offset reads the memory file from its start, wherever earlier writes
    // left the descriptor's position.
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    offset += count;
  }
  return text;
}

}  // namespace

BotApiTest::BotApiTest()
    : ca_(dir_.path()),
      leaf_(ca_.issue("server",
                      {{"localhost", "api.telegram.org"}, {"127.0.0.1", "127.0.0.2", "::1"}})) {
  ::setenv("SSL_CERT_FILE", ca_.cert_path().c_str(), 1);
}

std::unique_ptr<BotApiStandIn> BotApiTest::start(StandInScript script, std::uint16_t port) const {
  StandInOptions options;
  options.port = port;
  options.cert_path = leaf_.cert_path;
  options.key_path = leaf_.key_path;
  options.script = std::move(script);
  return std::make_unique<BotApiStandIn>(options);
}

OutputCapture::OutputCapture(int fd) : fd_(fd) {
  // Flushing first sends output already buffered in stdio to the real stream instead of into the
  // capture.
  std::fflush(nullptr);
  memory_ = ::memfd_create("captured-output", MFD_CLOEXEC);
  // The saved copy is placed at descriptor 3 or above, clear of the standard streams.
  saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (memory_ < 0 || saved_ < 0) throw std::runtime_error("cannot capture an output stream");
  ::dup2(memory_, fd_);
}

// Restores the stream if text() was never called; the captured text is then discarded.
OutputCapture::~OutputCapture() { (void)text(); }

std::string OutputCapture::text() {
  // After the first call the capture is over, so later calls return "".
  if (saved_ < 0) return "";
  // Flushes stdio into the memory file before the original descriptor is put back.
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
  std::string captured = read_fd_from_start(memory_);
  ::close(memory_);
  memory_ = -1;
  return captured;
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    // Each entry of /proc/self/task is one thread of this process.
    ++count;
  }
  return count;
}

std::size_t thread_count_once_settled(std::size_t expected) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::size_t count = thread_count();
  // Checks every millisecond for up to 2 s; the last count is returned even if threads have not
  // ended by then.
  while (count > expected && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = thread_count();
  }
  return count;
}

ConnectProxy::ConnectProxy() {
  server_ = std::make_unique<LoopbackServer>([this](int fd) { handle(fd); });
}

std::vector<std::string> ConnectProxy::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void ConnectProxy::handle(int fd) {
  const std::string head = read_head(fd);
  {
    std::lock_guard lock(mutex_);
    heads_.push_back(head);
  }
  if (!send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  // "CONNECT host:port HTTP/1.1": only loopback is ever reached, whatever the host says.
  const std::size_t line_end = head.find(" HTTP/");
  // Searching back from " HTTP/" finds the last colon on the request line, so "CONNECT [::1]:443
  // HTTP/1.1" gives port 443.
  const std::size_t colon = head.rfind(':', line_end);
  if (line_end == std::string::npos || colon == std::string::npos) return;
  // atoi gives 0 for text that does not start with digits.
  const int port = std::atoi(head.substr(colon + 1, line_end - colon - 1).c_str());
  try {
    UniqueFd target = connect_to_loopback(static_cast<std::uint16_t>(port));
    relay(fd, target.get(), std::chrono::seconds(10));
  } catch (const std::exception&) {
  }
}

ChildRun rerun_test_binary(std::string_view filter,
                           const std::vector<std::pair<std::string, std::string>>& set,
                           const std::vector<std::string>& unset) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string name(text.substr(0, text.find('=')));
    bool drop = false;
    for (const auto& gone : unset) drop = drop || gone == name;
    for (const auto& [added, value] : set) drop = drop || added == name;
    if (!drop) environment.emplace_back(text);
  }
  for (const auto& [name, value] : set) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into the strings of environment, which must outlive the posix_spawn call.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // The link itself is run, not the path it reads as: in a mount namespace made after this
  // binary started, that path is told from the first namespace's root and may not exist here.
  std::string self = "/proc/self/exe";
  std::string filter_arg = "--gtest_filter=" + std::string(filter);
  char* argv[] = {self.data(), filter_arg.data(), nullptr};

  const int out = ::memfd_create("child-stdout", MFD_CLOEXEC);
  const int err = ::memfd_create("child-stderr", MFD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears FD_CLOEXEC on the new descriptor, so the child keeps the memory files as its
  // stdout and stderr.
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  pid_t child = 0;
  ChildRun run;
  std::fflush(nullptr);
  // Through the link itself, not the name it reads as: in a mount namespace made after this
  // process started (run_in_private_network) inside a chroot, the name is the file's path
  // outside the chroot, where nothing is found; the link still leads to the file.
  if (::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, envp.data()) == 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // exit_status is set only for a normal exit; a child killed by a signal leaves the default in
    // run.
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = read_fd_from_start(out);
  run.err = read_fd_from_start(err);
  ::close(out);
  ::close(err);
  return run;
}

}  // namespace quorvel::test_support
