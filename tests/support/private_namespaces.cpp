/*
 * Runs a test body in a forked child and carries its string result back to the parent over a pipe.
 * The child's exit status says whether it passed, failed or skipped; a skip is exit status 77. The
 * parent turns these into gtest failures or ran == false. enter_private_namespaces and
 * run_in_private_network give the child root-only private mount and network namespaces with
 * loopback up and its own hosts and resolv.conf.
 */
#include "support/private_namespaces.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "support/temp_dir.h"

namespace quorvel::test_support {
namespace {

// The exit status of a child that could not set up.
constexpr int kSkipStatus = 77;

// In a child of run_body_in_child: the pipe's end on which its answer goes back.
int answer_fd = -1;

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string read_until_eof(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

// Called before fork so output buffered in the parent is not written twice, once by each process,
// and before _exit so the child's output is not lost.
void flush_all() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

[[noreturn]] void end_child(int status) {
  flush_all();
  ::_exit(status);
}

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

ChildAnswer run_body_in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << failed("pipe2");
    return {true, ""};
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  flush_all();
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << failed("fork");
    return {true, ""};
  }
  if (child == 0) {
    // The parent later reads until end of file, which comes only once every write end is closed.
    read_end.reset();
    answer_fd = write_end.get();
    ::alarm(kChildTimeLimitSeconds);
    try {
      write_all(answer_fd, body());
    } catch (const std::exception& error) {
      write_all(answer_fd, std::string("exception: ") + error.what());
      end_child(1);
    }
    // Checks recorded in the child only mark its own gtest state, so they reach the parent as exit
    // status 1 with the answer text.
    end_child(::testing::Test::HasFailure() ? 1 : 0);
  }
  // Closing this copy of the write end lets the read see end of file once the child exits. Reading
  // before waitpid keeps a child with a large answer from blocking on a full pipe.
  write_end.reset();
  ChildAnswer run{true, read_until_eof(read_end.get())};
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << failed("waitpid");
      return run;
    }
  }
  // Any child exiting with 77 counts as not having run, whatever wrote that status.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipStatus) {
    run.ran = false;
  } else if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the child was ended by signal " << WTERMSIG(status)
                  << (WTERMSIG(status) == SIGALRM ? " (its time limit)" : "")
                  << "; it said: " << run.answer;
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child failed; it said: " << run.answer;
  }
  return run;
}

void skip_child(std::string_view reason) {
  if (answer_fd >= 0) write_all(answer_fd, reason);
  end_child(kSkipStatus);
}

void enter_private_namespaces(Isolation isolation) {
  const bool network = isolation == Isolation::kMountsAndNetwork;
  if (::geteuid() != 0) {
    skip_child(network ? "needs root for private mount and network namespaces"
                       : "needs root for a private mount namespace");
  }
  if (::unshare(CLONE_NEWNS | (network ? CLONE_NEWNET : 0)) != 0) skip_child(failed("unshare"));
  // Making every mount private recursively keeps later bind mounts inside this namespace from
  // spreading to the host's mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    skip_child(failed("making every mount private"));
  }
  if (!network) return;
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The zeroed request and the IFNAMSIZ - 1 limit leave the name NUL-terminated.
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!sock || ::ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) {
    skip_child(failed("reading the loopback's flags"));
  }
  // Loopback starts down in a new network namespace. The flags are read first and only IFF_UP is
  // added, so the other flags are kept.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) skip_child(failed("bringing loopback up"));
}

ChildAnswer run_in_private_network(const std::string& hosts_text,
                                   const std::function<std::string()>& body,
                                   const std::string& resolv_conf_text) {
  // The folder is made and filled in the parent. The child ends with _exit and never runs its
  // destructor, so only the parent removes it, after the child is done.
  TempDir folder;
  write_file(folder.file("hosts"), hosts_text);
  write_file(folder.file("resolv.conf"), resolv_conf_text);
  return run_in_private_namespaces(Isolation::kMountsAndNetwork, [&]() -> std::string {
    for (const char* name : {"hosts", "resolv.conf"}) {
      const std::string target = std::string("/etc/") + name;
      if (::mount(folder.file(name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        skip_child(failed(("binding over " + target).c_str()));
      }
    }
    return body();
  });
}

}  // namespace quorvel::test_support
