// The program's global allocation functions: running out of memory anywhere writes
// "memory allocation of N bytes failed" and a line feed on standard error, N being the size
// asked for, and aborts. Nothing in the program recovers from a failed allocation, and a bare
// std::bad_alloc would end the process without saying what happened. The nothrow forms abort
// too, and a request for 0 bytes gets a unique pointer like any other. Blocks of 8 MiB and more
// ask for transparent huge pages.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void allocation_failed(std::size_t size) {
  char line[64];
  const int length =
      std::snprintf(line, sizeof line, "memory allocation of %zu bytes failed\n", size);
  if (length > 0) {
    [[maybe_unused]] const ssize_t written = write(2, line, static_cast<std::size_t>(length));
  }
  std::abort();
}

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLargeBlock = std::size_t{8} << 20;

// Asks for transparent huge pages over the whole 2-MiB pages inside a large block (a hundred
// megabytes of systemctl output, the report and the request body that carry it). Filled a 4-KiB
// page at a time, such a block costs a page fault per page, and on a virtual machine a fault
// costs far more than the bytes: 100 MB took 0.4 s to fault in and 6 ms to write once mapped.
// Where the system gives huge pages only on request (the "madvise" setting of
// /sys/kernel/mm/transparent_hugepage/enabled), this is the request; where it gives them always
// or never, or has none, it changes nothing, and its failure is of no consequence.
void advise_huge_pages(void* p, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) allocation_failed(size);
  if (size >= kLargeBlock) advise_huge_pages(p, size);
  return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  const auto alignment = static_cast<std::size_t>(align);
  void* p = nullptr;
  if (posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment,
                     size == 0 ? 1 : size) != 0) {
    allocation_failed(size);
  }
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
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
