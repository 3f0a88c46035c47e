// The program's global allocation functions (core/allocation.cpp), linked into this test too.

#include <cstddef>
#include <cstdint>
#include <new>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

#if defined(__SANITIZE_ADDRESS__)
TEST(Allocation, FailureWritesOneLineAndAborts) {
  GTEST_SKIP() << "AddressSanitizer reports impossible allocations itself";
}
#else
TEST(Allocation, FailureWritesOneLineAndAborts) {
  // More than any allocator can give: malloc fails at once.
  const std::size_t huge = SIZE_MAX / 2;
  EXPECT_DEATH(
      {
        void* p = ::operator new(huge);
        ::operator delete(p);
      },
      "^memory allocation of 9223372036854775807 bytes failed\n$");
}
#endif

}  // namespace
}  // namespace quorvel
