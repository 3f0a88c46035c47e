/*
 * Tests the CA certificate search by building a small folder tree per case in a temporary folder,
 * setting SSL_CERT_FILE and SSL_CERT_DIR, calling locate_ca_certificates_in and comparing both
 * variables afterwards. ScopedEnv puts the process's own values back after each case. A second
 * test pins the length and a few entries of the system folder list that ca_search_directories
 * returns.
 */
#include "notify/ca_locations.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cert_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace quorvel::notify {
namespace {

using test_support::TempDir;

// The certificate search over a folder tree built for each case. Paths starting with "$" are
// relative to the case's temporary folder.
TEST(LocateCaCertificates, SearchesTheFoldersInOrder) {
  // The _before fields are the variables set before the search and the _after fields are the
  // values expected afterwards; nullopt means the variable is unset.
  const struct {
    std::string name;
    // The path is the text after the two-character prefix up to the next space, so the target of
    // an "l" item never becomes part of the link's path.
    std::vector<std::string> layout;  // "d path", "f path" or "l link target"
    std::vector<std::string> folders;
    std::optional<std::string> file_before;
    std::optional<std::string> dir_before;
    std::optional<std::string> file_after;
    std::optional<std::string> dir_after;
  } cases[] = {
      {"bundle inside certs of a later folder",
       {"d a", "f b/certs/ca-certificates.crt"},
       {"$missing", "$a", "$b", "$c"},
       std::nullopt,
       std::nullopt,
       "$b/certs/ca-certificates.crt",
       "$b/certs"},
      {"bundle names tried in order",
       {"f c/tls-ca-bundle.pem", "f c/cacert.pem", "f c/cert.pem"},
       {"$c"},
       std::nullopt,
       std::nullopt,
       "$c/cert.pem",
       std::nullopt},
      {"certs/ca-bundle.crt before tls-ca-bundle.pem",
       {"f c/tls-ca-bundle.pem", "f c/certs/ca-bundle.crt"},
       {"$c"},
       std::nullopt,
       std::nullopt,
       "$c/certs/ca-bundle.crt",
       "$c/certs"},
      {"file and folder from different folders",
       {"f x/cert.pem", "d y/certs", "f z/cert.pem", "d z/certs"},
       {"$x", "$y", "$z"},
       std::nullopt,
       std::nullopt,
       "$x/cert.pem",
       "$y/certs"},
      {"first folder with both wins",
       {"f x/cert.pem", "d x/certs", "f y/cert.pem", "d y/certs"},
       {"$x", "$y"},
       std::nullopt,
       std::nullopt,
       "$x/cert.pem",
       "$x/certs"},
      {"symbolic link to a folder counts",
       {"f real/cert.pem", "d real/certs", "l link real"},
       {"$link"},
       std::nullopt,
       std::nullopt,
       "$link/cert.pem",
       "$link/certs"},
      {"dangling symbolic link is skipped",
       {"l broken nowhere"},
       {"$broken"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"SSL_CERT_FILE naming a folder is kept",
       {"d a", "f b/cert.pem", "d b/certs"},
       {"$b"},
       "$a",
       std::nullopt,
       "$a",
       "$b/certs"},
      {"missing SSL_CERT_FILE replaced",
       {"f b/cert.pem"},
       {"$b"},
       "$gone.pem",
       std::nullopt,
       "$b/cert.pem",
       std::nullopt},
      {"missing SSL_CERT_FILE kept when nothing is found",
       {"d b"},
       {"$b"},
       "$gone.pem",
       std::nullopt,
       "$gone.pem",
       std::nullopt},
      {"missing SSL_CERT_DIR replaced",
       {"d b/certs"},
       {"$b"},
       std::nullopt,
       "$gone",
       std::nullopt,
       "$b/certs"},
      {"existing SSL_CERT_DIR kept, file searched",
       {"d own", "f b/cert.pem", "d b/certs"},
       {"$b"},
       std::nullopt,
       "$own",
       "$b/cert.pem",
       "$own"},
      {"both set: written back unchanged, folders not used",
       {"f own.pem", "d own", "f b/cert.pem", "d b/certs"},
       {"$b"},
       "$own.pem",
       "$own",
       "$own.pem",
       "$own"},
      {"nothing found leaves the variables unset",
       {"d a"},
       {"$a", "$missing"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt},
  };
  // Each case gets its own ScopedEnv and TempDir, so neither the variables nor the files of one
  // case reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    TempDir dir;
    // Absent values and paths without "$" pass through unchanged; "$b/certs" becomes
    // dir.file("b/certs").
    const auto resolve = [&](const std::optional<std::string>& path) -> std::optional<std::string> {
      if (!path || !path->starts_with("$")) return path;
      return dir.file(path->substr(1));
    };
    for (const std::string& item : c.layout) {
      // For "l link real", find(' ', 2) is 6 and the substring is "link". For "f c/cert.pem" there
      // is no second space, so the length wraps to a huge value and the substring runs to the end.
      const std::string path = dir.file(item.substr(2, item.find(' ', 2) - 2));
      if (item[0] == 'd') {
        std::filesystem::create_directories(path);
      } else if (item[0] == 'f') {
        // Files can sit in folders that no "d" item creates, so their parent folders are made
        // first.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        test_support::write_file(path, "");
      } else {
        // The target is the item's last word and stays relative, so "l link real" points at the
        // sibling folder, while "l broken nowhere" dangles.
        ASSERT_EQ(symlink(item.substr(item.rfind(' ') + 1).c_str(), path.c_str()), 0);
      }
    }
    std::vector<std::string> folders;
    // Folder entries are never absent, so dereferencing the result of resolve cannot fail.
    for (const std::string& folder : c.folders) folders.push_back(*resolve(folder));
    // An absent value unsets the variable, which gives every case a known starting state.
    ScopedEnv::assign("SSL_CERT_FILE", resolve(c.file_before));
    ScopedEnv::assign("SSL_CERT_DIR", resolve(c.dir_before));

    locate_ca_certificates_in(folders);

    // The comparison is between optionals, so an unset variable is told apart from one set to an
    // empty string.
    EXPECT_EQ(env_value("SSL_CERT_FILE"), resolve(c.file_after));
    EXPECT_EQ(env_value("SSL_CERT_DIR"), resolve(c.dir_after));
  }
}

// This pins the list's length and the positions of four entries, so reordering, adding or dropping
// any folder breaks it.
TEST(LocateCaCertificates, FolderListOfTheSystem) {
  const std::span<const std::string> folders = ca_search_directories();
  ASSERT_EQ(folders.size(), 16u);
  EXPECT_EQ(folders[0], "/var/ssl");
  EXPECT_EQ(folders[11], "/etc/ssl");
  EXPECT_EQ(folders[14], "/data/data/com.termux/files/usr/etc/tls");
  EXPECT_EQ(folders[15], "/boot/system/data/ssl");
}

}  // namespace
}  // namespace quorvel::notify
