#include "core/startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace quorvel {

bool mark_listed_descriptors_cloexec() {
  DIR* dir = ::opendir("/proc/self/fd");  // opened close-on-exec by the C library
  if (dir == nullptr) return false;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    int fd = -1;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    const auto [p, ec] = std::from_chars(entry->d_name, end, fd);
    if (ec != std::errc() || p != end || fd <= 2 || fd == own) continue;  // ".", ".."
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
  return true;
}

bool mark_inherited_descriptors_cloexec() {
  // Linux 5.11 and glibc 2.34 on; ENOSYS before, EINVAL where the flag is unknown.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  return mark_listed_descriptors_cloexec();
}

bool prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the one just found closed.
    const int opened = open("/dev/null", O_RDWR);
    if (opened == -1) return false;
    if (opened != fd) {
      close(opened);
      return false;
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) return false;
  // An ignored SIGCHLD survives exec. It would make the kernel reap a child (systemctl, the
  // sender) by itself, and the wait for it would fail with ECHILD whatever the child did.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  if (sigaction(SIGCHLD, &fallback, nullptr) != 0) return false;
  // Without /proc on an old kernel the descriptors stay as the caller left them: a descriptor
  // that reaches a child is a lesser harm than a process that never runs.
  (void)mark_inherited_descriptors_cloexec();
  return true;
}

}  // namespace quorvel
