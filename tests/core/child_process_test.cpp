#include "core/child_process.h"

#include <string_view>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(LibcVersion, Comparison) {
  struct Case {
    std::string_view version;
    bool at_least_2_24;
  };
  const Case cases[] = {
      {"2.36", true},  {"2.24", true}, {"2.23", false}, {"2.9", false}, {"3.0", true},
      {"1.99", false}, {"2", false},   {"", false},     {"x.y", false}, {"2.24.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(libc_version_at_least(c.version, 2, 24), c.at_least_2_24);
  }
}

}  // namespace
}  // namespace quorvel
