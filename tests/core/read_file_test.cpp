#include "core/read_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/unique_fd.h"

namespace quorvel {
namespace {

// A file in memory holding content, its offset at the end of what was written.
UniqueFd memory_file(std::string_view content) {
  UniqueFd fd(::memfd_create("quorvel-read-file", MFD_CLOEXEC));
  if (fd &&
      ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    fd.reset();
  }
  return fd;
}

// The same file opened anew through its link in /proc, with flags.
UniqueFd reopen(const UniqueFd& file, int flags) {
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());
  return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC));
}

TEST(ReadAllFromStart, ReadsFromOffsetZeroWhateverTheCapacity) {
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "line " + std::to_string(i) + " é\n";
  const UniqueFd fd = memory_file(content);
  ASSERT_TRUE(fd);
  for (const std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{8},
                                     std::size_t{16385}, content.size(), content.size() + 1}) {
    SCOPED_TRACE(capacity);
    ASSERT_EQ(::lseek(fd.get(), 1234, SEEK_SET), 1234);
    const Result<std::string> text = read_all_from_start(fd.get(), capacity);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, content);
  }
  EXPECT_GE(::fcntl(fd.get(), F_GETFD), 0) << "the descriptor stays open";
}

TEST(ReadAllFromStart, Errors) {
  const UniqueFd bad = memory_file("ok\xff");
  const UniqueFd empty = memory_file("");
  ASSERT_TRUE(bad && empty);
  {
    const UniqueFd fd = reopen(bad, O_RDONLY);
    const Result<std::string> text = read_all_from_start(fd.get(), 8);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().code, 0);
    EXPECT_EQ(text.error().context, "file content is not valid UTF-8");
    const Result<std::string> bytes = read_bytes_from_start(fd.get(), 8);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, "ok\xff");
  }
  {
    const UniqueFd fd = reopen(empty, O_RDONLY);
    const Result<std::string> text = read_all_from_start(fd.get(), 8);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "");
  }
  {
    const UniqueFd fd = reopen(empty, O_WRONLY);
    const Result<std::string> text = read_all_from_start(fd.get(), 8);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().code, EBADF);
    EXPECT_EQ(text.error().context, "read");
  }
  {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const UniqueFd reader(fds[0]), writer(fds[1]);
    const Result<std::string> text = read_all_from_start(reader.get(), 8);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().code, ESPIPE);
    EXPECT_EQ(text.error().context, "lseek");
  }
}

// The sender reads its message from a pipe, and the settings file is read where open left it:
// neither may be rewound.
TEST(ReadToEnd, ReadsOnFromWhereTheOffsetIsAndReadsPipes) {
  const UniqueFd file = memory_file("skipped|rest");
  ASSERT_TRUE(file);
  ASSERT_EQ(::lseek(file.get(), 8, SEEK_SET), 8);
  const Result<std::string> rest = read_to_end(file.get(), 1);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "rest");

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const UniqueFd reader(fds[0]);
  UniqueFd writer(fds[1]);
  const std::string sent(40000, 'p');  // more than the first buffer, less than the pipe
  ASSERT_EQ(::write(writer.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  writer.reset();
  const Result<std::string> received = read_to_end(reader.get(), 16);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, sent);
}

// Settings files are read with a bound: what lies beyond it is never read, so a pipe that holds
// more (and whose writer is still there) neither blocks the read nor loses its rest, and the
// buffer never grows past the bound, whatever room was asked for first.
TEST(ReadAtMost, StopsAtItsLimitAndLeavesTheRestUnread) {
  constexpr std::size_t kLimit = 5000;
  const std::string sent = std::string(kLimit, 'a') + std::string(100, 'b');
  struct Case {
    std::size_t capacity;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {16, kLimit, std::string(kLimit, 'a')},
      {kLimit, kLimit, std::string(kLimit, 'a')},
      {1 << 30, kLimit, std::string(kLimit, 'a')},
      {16, kLimit + 1, std::string(kLimit, 'a') + "b"},
      {16, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + " " + std::to_string(c.limit));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const UniqueFd reader(fds[0]), writer(fds[1]);
    ASSERT_EQ(::write(writer.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    const Result<std::string> received = read_at_most(reader.get(), c.capacity, c.limit);
    ASSERT_TRUE(received.has_value()) << received.error().context;
    EXPECT_EQ(*received, c.expected);
    std::string rest(sent.size(), '\0');
    const ssize_t n = ::read(reader.get(), rest.data(), rest.size());
    ASSERT_GE(n, 0);
    rest.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(c.expected + rest, sent);
  }

  // A file shorter than the limit is read whole.
  const UniqueFd file = memory_file("short");
  ASSERT_TRUE(file);
  ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  const Result<std::string> whole = read_at_most(file.get(), 1, kLimit);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, "short");
}

}  // namespace
}  // namespace quorvel
