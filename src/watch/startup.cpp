/*
 * Prepares the process for a run and replaces every global operator new and delete.
 * prepare_process fills closed standard descriptors with /dev/null, ignores SIGPIPE and gives
 * SIGCHLD its default action; allocation goes through malloc or posix_memalign, and any failure
 * writes one line to descriptor 2 and aborts.
 */
#include "watch/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace quorvel::watch {

bool prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    // A descriptor counts as closed only when fcntl fails with EBADF; an open one, or any other
    // failure, is passed over.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the one just found closed.
    const int opened = open("/dev/null", O_RDWR);
    if (opened == -1) return false;
    // Descriptors are checked from 0 upward, so the lower ones are already open; any other number
    // means this one could not be filled, and preparation fails.
    if (opened != fd) {
      close(opened);
      return false;
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) return false;
  // An ignored SIGCHLD survives exec. It would make the kernel reap the restart's child by
  // itself, and the wait for it would fail with ECHILD whatever the child did.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  return sigaction(SIGCHLD, &fallback, nullptr) == 0;
}

}  // namespace quorvel::watch

// Running out of memory anywhere ends the process with one line naming the request's size.
// The replacements below are the program's global allocation functions.
namespace {

[[noreturn]] void allocation_failed(std::size_t size) {
  char line[64];
  // Sixty-four bytes hold the 35 fixed characters plus the at most 20 digits of a 64-bit size, so
  // the line is never cut short.
  const int length = std::snprintf(line, sizeof line, "memory allocation of %zu bytes failed\n", size);
  if (length > 0) {
    [[maybe_unused]] const ssize_t written = write(2, line, static_cast<std::size_t>(length));
  }
  std::abort();
}

void* allocate(std::size_t size) {
  // A zero-byte request asks malloc for one byte, so a successful new never returns null, even for
  // size 0.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) allocation_failed(size);
  return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  const auto alignment = static_cast<std::size_t>(align);
  void* p = nullptr;
  // posix_memalign needs a power-of-two multiple of sizeof(void*), so any smaller alignment is
  // raised to sizeof(void*).
  if (posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment,
                     size == 0 ? 1 : size) != 0) {
    allocation_failed(size);
  }
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms abort on failure like the others and so never return null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
// All memory comes from malloc or posix_memalign, so free releases it whatever size or alignment
// argument is passed.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
