#pragma once

// A folder for one test's files, and writing a file whole. Failures throw std::runtime_error
// (test code only).

#include <string>
#include <string_view>

namespace quorvel::test_support {

// A fresh folder under $TMPDIR (or /tmp), mode 0700, removed with everything in it by the
// destructor. Not copyable: two owners would remove it twice.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::string& path() const { return path_; }
  // path() + "/" + relative; nothing is made.
  [[nodiscard]] std::string file(std::string_view relative) const;
  // Writes content to file(relative), making the folders before it; returns that path.
  std::string write(std::string_view relative, std::string_view content) const;
  // Makes the folder file(relative) and those before it; returns its path.
  std::string make_dir(std::string_view relative) const;

 private:
  std::string path_;
};

// Writes bytes to path, replacing the file and making its parent folders.
void write_file(const std::string& path, std::string_view bytes);

}  // namespace quorvel::test_support
