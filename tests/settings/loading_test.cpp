#include "settings/loading.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/toml_reader.h"
#include "support/temp_dir.h"
#include "test_values.h"

namespace quorvel::settings {
namespace {

using namespace testing_values;
using test_support::TempDir;

std::string error_of(const SettingsResult<Settings>& result) {
  return result ? "(no error)" : settings_error_text(result.error());
}

TEST(KeyPath, Steps) {
  struct Case {
    std::string key;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"device", {"device"}},
      {"systemctl.command", {"systemctl", "command"}},
      {"A b.c-d_9", {"A b", "c-d_9"}},
      {"a..b", {"a..b"}},
      {".a", {".a"}},
      {"a.", {"a."}},
      {"", {""}},
      {"a[0]", {"a[0]"}},
      {"a.b[0]", {"a.b[0]"}},
      {"caf\xC3\xA9.x", {"caf\xC3\xA9.x"}},
      {"a/b.c", {"a/b.c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(key_path_steps(c.key), c.steps);
  }
}

TEST(Merge, LaterValuesOverrideKeyByKey) {
  ConfigTable merged;
  set_at_path(
      merged, "systemctl",
      table(
          {{"command", text("stop")}, {"unit", text("a")}, {"deep", table({{"x", integer(1)}})}}));
  set_at_path(merged, "systemctl",
              table({{"unit", text("b")}, {"deep", table({{"y", integer(2)}})}}));
  set_at_path(merged, "device", text("/dev/a"));
  set_at_path(merged, "device", integer(3));
  EXPECT_EQ(ConfigValue(merged),
            table({{"systemctl", table({{"command", text("stop")},
                                        {"unit", text("b")},
                                        {"deep", table({{"x", integer(1)}, {"y", integer(2)}})}})},
                   {"device", integer(3)}}));

  // A text replaces a whole table; a table with entries replaces a text; an empty table does not.
  set_at_path(merged, "systemctl", text("restart"));
  EXPECT_EQ(merged.at("systemctl"), text("restart"));
  set_at_path(merged, "systemctl", table({}));
  EXPECT_EQ(merged.at("systemctl"), text("restart"));
  set_at_path(merged, "systemctl", table({{"unit", text("u")}}));
  EXPECT_EQ(merged.at("systemctl"), table({{"unit", text("u")}}));
  set_at_path(merged, "fresh", table({}));
  EXPECT_EQ(merged.at("fresh"), table({}));

  // Steps lead through tables, replacing what is not one.
  set_at_path(merged, "device.inner.leaf", text("x"));
  EXPECT_EQ(merged.at("device"), table({{"inner", table({{"leaf", text("x")}})}}));
  set_at_path(merged, "systemctl.command", text("stop"));
  EXPECT_EQ(merged.at("systemctl"), table({{"unit", text("u")}, {"command", text("stop")}}));

  // Only the top-level key is a path; inner keys are single names.
  ConfigTable quoted;
  set_at_path(quoted, "a", table({{"b.c", integer(1)}}));
  EXPECT_EQ(ConfigValue(quoted), table({{"a", table({{"b.c", integer(1)}})}}));
}

TEST(Merge, ThousandsOfStepsAreHandledWithoutRecursion) {
  std::string key = "a";
  for (int i = 0; i < 200000; ++i) key += ".a";
  ConfigTable merged;
  set_at_path(merged, key, text("x"));
  set_at_path(merged, key, text("y"));
  auto read = read_settings(ConfigValue(std::move(merged)));
  ASSERT_TRUE(read);
}

TEST(Environment, Mapping) {
  const std::vector<std::string> environment = {
      "PATH=/usr/bin",
      "PELMAROTIX_DEVICE=/dev/a",
      "pelmarotix_device=/dev/b",  // same key, listed later: wins
      "PeLmArOtIx_SYSTEMCTL_UNIT=Mixed=Case",
      "PELMAROTIXDEVICE=/dev/no",
      "PELMAROTIX_THRESHOLD=",
      "PELMAROTIX_TELEGRAM_CHAT_ID=5",
      "PELMAROTIX_=top",
      "PELMAROTIX",
      "PELMAROTI_DEVICE=x",
      "OTHER_\xFF=\xFE",  // no prefix: never looked at
  };
  auto entries = environment_entries(environment);
  ASSERT_TRUE(entries) << settings_error_text(entries.error());
  const std::string env = "the environment";
  EXPECT_EQ(ConfigValue(*entries), table({{"device", text("/dev/b", env)},
                                          {"systemctl.unit", text("Mixed=Case", env)},
                                          {"threshold", text("", env)},
                                          {"telegram.chat.id", text("5", env)},
                                          {"", text("top", env)}}));
}

TEST(Environment, PrefixedVariablesMustBeUtf8) {
  struct Case {
    std::string variable;
    std::string expected;
  };
  const Case cases[] = {
      {"PELMAROTIX_DEVICE=/dev/\xFF",
       "environment variable \"PELMAROTIX_DEVICE\" is not valid UTF-8"},
      {"PELMAROTIX_DEV\xC3=x",
       "environment variable \"PELMAROTIX_DEV\xEF\xBF\xBD\" is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::vector<std::string> environment = {c.variable};
    auto entries = environment_entries(environment);
    ASSERT_FALSE(entries);
    ASSERT_TRUE(std::holds_alternative<SourceFailure>(entries.error().detail));
    EXPECT_EQ(settings_error_text(entries.error()), c.expected);
  }
}

TEST(FilePaths, RelativePath) {
  struct Case {
    std::string directory, file, expected;
  };
  const Case cases[] = {
      {"/home/ops", "/etc/quorvelrc", "../../etc/quorvelrc"},
      {"/", "/etc/quorvelrc", "etc/quorvelrc"},
      {"/etc", "/etc/quorvelrc", "quorvelrc"},
      {"/home/ops", "/home/ops/settings.toml", "settings.toml"},
      {"/home/ops", "/home/ops/./conf//a.toml", "conf/a.toml"},
      {"/home/ops", "/home/ops/../x.toml", "../x.toml"},
      {"/home/ops", "/home/opsx/a", "../opsx/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory + " " + c.file);
    EXPECT_EQ(relative_path(c.directory, c.file), c.expected);
  }
}

TEST(FilePaths, TomlExtension) {
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/etc/quorvelrc", "/etc/quorvelrc.toml"},
      {"/w/settings.conf", "/w/settings.toml"},
      {"/w/a.b.c", "/w/a.b.toml"},
      {"/w/a.", "/w/a.toml"},
      {"/w/.hidden", "/w/.hidden.toml"},
      {"/w/..a", "/w/..toml"},
      {"/w/settings.toml", "/w/settings.toml"},
      {"/w/dir/", "/w/dir.toml"},
      {"/w/dir/.", "/w/dir.toml"},
      {"/w/..", std::nullopt},
      {"/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(with_toml_extension(c.path), c.expected);
  }
}

// A system file under etc/ and a working directory work/ inside a temporary directory.
class LoadFiles : public ::testing::Test {
 protected:
  LoadFiles() {
    work_ = dir_.make_dir("work");
    inputs_.system_file = dir_.path() + "/etc/quorvelrc";
    inputs_.current_directory = [this]() -> tl::expected<std::string, int> { return work_; };
  }

  void system_file(std::string_view content) { dir_.write("etc/quorvelrc", content); }
  void work_file(std::string_view name, std::string_view content) {
    dir_.write("work/" + std::string(name), content);
  }
  SettingsResult<Settings> load(std::string_view config) {
    return load_settings_from(config, inputs_);
  }

  TempDir dir_;
  std::string work_;
  LoadInputs inputs_;
};

TEST_F(LoadFiles, MissingFiles) {
  EXPECT_EQ(error_of(load("settings.toml")), "configuration file \"settings.toml\" not found");
  EXPECT_EQ(error_of(load(inputs_.system_file)),
            "configuration file \"" + inputs_.system_file + "\" not found");
  dir_.make_dir("work/conf");
  EXPECT_EQ(error_of(load("conf")), "configuration file \"conf\" not found");
  EXPECT_EQ(error_of(load("")), "configuration file \"\" not found");
  EXPECT_EQ(error_of(load("na\xFFme")), "configuration file \"na\xEF\xBF\xBDme\" not found");

  // Only a regular file counts.
  dir_.make_dir("work/d.toml");
  EXPECT_EQ(error_of(load("d")), "configuration file \"d\" not found");
}

// The file is found by what the name leads to: a link to a regular file is that file (and keeps
// the name it was given as its origin), while a dangling link, a folder and a link to a folder
// are no file, so the name with ".toml" is tried and, failing that, the file is not found.
TEST_F(LoadFiles, LinksAndFoldersAsTheNamedFile) {
  dir_.write("real/settings.toml", "device = \"/dev/linked\"\nthreshold = [1]\n");
  dir_.write("real/ok.toml", "device = \"/dev/linked\"\n");
  dir_.make_dir("work/folder");
  dir_.make_dir("work/conf");
  work_file("conf.toml", "device = \"/dev/conf\"\n");
  work_file("dangling-with-toml.toml", "device = \"/dev/beside\"\n");
  const std::filesystem::path work = work_;
  std::filesystem::create_symlink("../real/settings.toml", work / "link.toml");
  std::filesystem::create_symlink("../real/ok.toml", work / "ok-link");
  std::filesystem::create_symlink("missing.toml", work / "dangling");
  std::filesystem::create_symlink("missing.toml", work / "dangling-with-toml");
  std::filesystem::create_symlink("folder", work / "to-folder");

  struct Case {
    std::string name;
    std::string outcome;  // the device read, or the error text
  };
  const Case cases[] = {
      {"link.toml", "invalid type: sequence, expected an integer for key `threshold` in link.toml"},
      {"ok-link", "/dev/linked"},
      {"dangling", "configuration file \"dangling\" not found"},
      {"dangling-with-toml", "/dev/beside"},
      {"folder", "configuration file \"folder\" not found"},
      {"to-folder", "configuration file \"to-folder\" not found"},
      {"conf", "/dev/conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = load(c.name);
    EXPECT_EQ(read ? read->device : error_of(read), c.outcome);
  }
}

TEST_F(LoadFiles, SystemFileOnlyAsTomlIsFoundByBothSources) {
  dir_.write("etc/quorvelrc.toml", "device = \"/dev/sys\"\nthreshold = [1]\n");
  // The origin shows that the ".toml" file was read, relative to the working directory.
  EXPECT_EQ(error_of(load(inputs_.system_file)),
            "invalid type: sequence, expected an integer for key `threshold` in "
            "../etc/quorvelrc.toml");
}

TEST_F(LoadFiles, TomlRetryAndOrigin) {
  work_file("settings.toml", "device = [\"x\"]\n");
  EXPECT_EQ(error_of(load("settings.conf")),
            "invalid type: sequence, expected a string for key `device` in settings.toml");
  EXPECT_EQ(error_of(load(work_ + "/./settings")),
            "invalid type: sequence, expected a string for key `device` in settings.toml");
  dir_.write("other/b.toml", "device = {}\n");
  EXPECT_EQ(error_of(load("../other/b.toml")),
            "invalid type: map, expected a string for key `device`");
  dir_.write("other/c.toml", "[systemctl]\ncommand = []\nunit = \"u\"\n");
  EXPECT_EQ(error_of(load("../other/c")),
            "invalid type: sequence, expected a string for key `systemctl.command` in "
            "../other/c.toml");
}

TEST_F(LoadFiles, LayersMergeKeyByKey) {
  system_file(
      "device = \"/dev/sys\"\nthreshold = 1\n[systemctl]\ncommand = \"stop\"\nunit = \"sys\"\n"
      "[telegram]\napi_key = \"key\"\nchat_id = -1001234567890\n");
  work_file("q.toml", "threshold = 2\n[systemctl]\nunit = \"mine\"\n");
  auto read = load("q.toml");
  ASSERT_TRUE(read) << error_of(read);
  EXPECT_EQ(read->device, "/dev/sys");
  EXPECT_EQ(read->threshold, 2u);
  EXPECT_EQ(read->systemctl.command, "stop");
  EXPECT_EQ(read->systemctl.unit, "mine");
  EXPECT_EQ(read->telegram.api_key, "key");
  EXPECT_EQ(read->telegram.chat_id, -1001234567890);

  // The environment comes last.
  inputs_.environment = {"PELMAROTIX_DEVICE=/dev/env", "PELMAROTIX_THRESHOLD=-1",
                         "PELMAROTIX_TELEGRAM_CHAT_ID=7"};
  read = load("q.toml");
  ASSERT_TRUE(read) << error_of(read);
  EXPECT_EQ(read->device, "/dev/env");
  EXPECT_EQ(read->threshold, 18446744073709551615u);
  EXPECT_EQ(read->telegram.chat_id, -1001234567890);  // the environment cannot reach chat_id

  inputs_.environment = {"PELMAROTIX_DEVICE="};
  read = load("q.toml");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->device, "");

  // A quoted top-level key is a path too.
  work_file("dotted.toml", "\"systemctl.command\" = \"reload\"\n");
  read = load("dotted.toml");
  ASSERT_TRUE(read) << error_of(read);
  EXPECT_EQ(read->systemctl.command, "reload");
  EXPECT_EQ(read->systemctl.unit, "sys");

  // A later text replaces the whole table.
  work_file("text.toml", "systemctl = \"restart\"\n");
  EXPECT_EQ(error_of(load("text.toml")),
            "invalid type: string \"restart\", expected struct Systemctl");
}

TEST_F(LoadFiles, EnvironmentErrors) {
  work_file("q.toml", "");
  struct Case {
    std::vector<std::string> environment;
    std::string expected;
  };
  const Case cases[] = {
      {{"PELMAROTIX_SYSTEMCTL_UNIT=u"}, "missing field `command`"},
      {{"PELMAROTIX_THRESHOLD=ten"},
       "invalid type: string \"ten\", expected an integer for key `threshold` in the environment"},
      {{"PELMAROTIX_TELEGRAM_CHAT_ID=5"}, "missing field `api_key`"},
      {{"PELMAROTIX_TELEGRAM_API_KEY=k"}, "missing field `api_key`"},
      {{"PELMAROTIX_DEVICE=\xFF"}, "environment variable \"PELMAROTIX_DEVICE\" is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    inputs_.environment = c.environment;
    EXPECT_EQ(error_of(load("q.toml")), c.expected);
  }

  // A bot key put in PELMAROTIX_TELEGRAM replaces the file's table and is not quoted.
  work_file("t.toml", "[telegram]\napi_key = \"k\"\nchat_id = 42\n");
  inputs_.environment = {"PELMAROTIX_TELEGRAM=7777777:SWEEP-bot-key"};
  EXPECT_EQ(error_of(load("t.toml")), "invalid type: string, expected struct Telegram");

  // With a complete telegram table in a file, the chat variable only adds an unused table.
  inputs_.environment = {"PELMAROTIX_TELEGRAM_CHAT_ID=5", "LANG=C.UTF-8", "X=\xFF"};
  auto read = load("t.toml");
  ASSERT_TRUE(read) << error_of(read);
  EXPECT_EQ(read->telegram.chat_id, 42);
}

TEST_F(LoadFiles, SystemFileFailures) {
  work_file("q.toml", "device = \"/dev/q\"\n");
  // Not UTF-8: skipped silently as the optional file, refused as the required one.
  system_file("device = \"\xFF\"\n");
  auto read = load("q.toml");
  ASSERT_TRUE(read) << error_of(read);
  EXPECT_EQ(read->device, "/dev/q");
  EXPECT_EQ(error_of(load(inputs_.system_file)), "stream did not contain valid UTF-8");

  // A malformed system file fails the load even when the named file is fine.
  system_file("device = \n");
  read = load("q.toml");
  ASSERT_FALSE(read);
  ASSERT_TRUE(std::holds_alternative<ParseFailure>(read.error().detail));
  EXPECT_EQ(std::get<ParseFailure>(read.error().detail).origin, "../etc/quorvelrc");
  // The cause is worded by the TOML reader; the position and origin are ours.
  EXPECT_TRUE(error_of(read).ends_with(" at line 1, column 10 in ../etc/quorvelrc"))
      << error_of(read);
}

TEST_F(LoadFiles, CurrentDirectoryUnknown) {
  inputs_.current_directory = []() -> tl::expected<std::string, int> {
    return tl::unexpected(ENOENT);
  };
  EXPECT_EQ(error_of(load("/anything")), "No such file or directory (os error 2)");
}

TEST_F(LoadFiles, DatesAndTimesBecomeTheirTomlText) {
  struct Case {
    std::string toml;
    std::string device;
  };
  const Case cases[] = {
      {"1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z"},
      {"1979-05-27 07:32:00+00:00", "1979-05-27T07:32:00Z"},
      {"1979-05-27T00:32:00.999999-07:00", "1979-05-27T00:32:00.999999-07:00"},
      {"1979-05-27T07:32:00.5+05:30", "1979-05-27T07:32:00.5+05:30"},
      {"1979-05-27T07:32:00", "1979-05-27T07:32:00"},
      {"1979-05-27", "1979-05-27"},
      {"07:32:00", "07:32:00"},
      {"00:32:00.100", "00:32:00.1"},
      {"2.0", "2"},
      {"1e3", "1000"},
      {"true", "true"},
      {"-5", "-5"},
      {"0x10", "16"},
      {"'C:\\path'", "C:\\path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    work_file("d.toml", "device = " + c.toml + "\n");
    auto read = load("d.toml");
    ASSERT_TRUE(read) << error_of(read);
    EXPECT_EQ(read->device, c.device);
  }
}

// "[[a]]", "[[a.a]]", ... with headers of 1 to n components: each builds an array of tables in
// the table of the one before, so the last table lies 2 n levels deep.
std::string nested_arrays_of_tables(int n) {
  std::string text;
  std::string path = "a";
  for (int i = 0; i < n; ++i) {
    text += "[[" + path + "]]\n";
    path += ".a";
  }
  return text;
}

TEST_F(LoadFiles, HostileFilesFailCleanly) {
  auto deep = [](std::string open, std::string close, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  std::string long_key = "a";
  for (int i = 0; i < 100000; ++i) long_key += ".a";

  struct Case {
    const char* name;
    std::string content;
    std::string expected;  // empty: any parse failure
  };
  const Case cases[] = {
      {"nul byte", std::string("device = \"a\0b\"\n", 15), ""},
      {"arrays nested thousands deep", "x = " + deep("[", "]", 5000) + "\n",
       "exceeded maximum nesting depth of 256 at line 1, column 261 in h.toml"},
      {"inline tables nested deep", "x = " + deep("{a=", "}", 5000) + "\n", ""},
      {"header of many components", "[" + long_key + "]\n", ""},
      {"dotted key of many components", long_key + " = 1\n", ""},
      {"array of tables", "[[" + long_key + "]]\n", ""},
      {"arrays of tables nested in each other", nested_arrays_of_tables(129),
       "exceeded maximum nesting depth of 256 at line 129, column 258 in h.toml"},
      {"keys within inline tables", "x = {" + long_key + " = 1}\n", ""},
      {"unterminated", "device = \"abc\n", ""},
      {"binary-looking text", "\x01\x02\x03", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    work_file("h.toml", c.content);
    auto read = load("h.toml");
    ASSERT_FALSE(read);
    ASSERT_TRUE(std::holds_alternative<ParseFailure>(read.error().detail)) << error_of(read);
    if (!c.expected.empty()) {
      EXPECT_EQ(error_of(read), c.expected);
    }
  }
}

TEST_F(LoadFiles, LargeAndOddButValidFiles) {
  std::string big = "device = \"/dev/big\"\n[many]\n";
  // Just under the size limit with what follows.
  for (int i = 0; big.size() < kMaxSettingsFileSize - 110 * 1024; ++i) {
    // Appended piece by piece: GCC 12 misreads a literal plus a temporary string as an
    // overlapping copy (-Wrestrict).
    big += 'k';
    big += std::to_string(i);
    big += " = [1.5, 2.5, 3.5, 1979-05-27T07:32:00.25Z]\n";
  }
  // A long key quoted as one name makes a deep path, handled without recursion.
  std::string quoted_path = "\"x";
  for (int i = 0; i < 50000; ++i) quoted_path += ".x";
  big += "\n[other]\n" + quoted_path + "\" = 1\n";
  // Text that only looks deep.
  big += "s = \"\"\"[a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a\n" + std::string(300, '[') +
         "\"\"\"\n";
  // Nesting right at the limit is parsed.
  std::string header = "[n";
  for (int i = 1; i < 250; ++i) header += ".n";
  big += header + "]\na.b.c.d.e = [[1]]\n";
  ASSERT_LE(big.size(), kMaxSettingsFileSize);
  work_file("big.toml", big);
  auto read = load("big.toml");
  ASSERT_TRUE(read) << error_of(read);
  EXPECT_EQ(read->device, "/dev/big");
}

// A process whose environment is larger than a settings file may be: its /proc/<pid>/environ
// reports a size of 0 and delivers the whole environment, like a file that grows while it is
// read. Killed and waited for by the destructor. Not copyable: it owns the process.
class LargeEnvironmentProcess {
 public:
  explicit LargeEnvironmentProcess(std::size_t bytes) {
    // Each variable stays below the kernel's limit on one argument or variable (128 KiB).
    for (std::size_t i = 0; i * 100000 < bytes; ++i) {
      variables_.push_back("FILLER" + std::to_string(i) + "=" + std::string(100000, 'x'));
    }
    std::vector<char*> envp;
    for (std::string& variable : variables_) envp.push_back(variable.data());
    envp.push_back(nullptr);
    char sleep_path[] = "/bin/sleep";
    char duration[] = "100";
    char* argv[] = {sleep_path, duration, nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  LargeEnvironmentProcess(const LargeEnvironmentProcess&) = delete;
  LargeEnvironmentProcess& operator=(const LargeEnvironmentProcess&) = delete;
  ~LargeEnvironmentProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] std::string environ_path() const {
    return "/proc/" + std::to_string(pid_) + "/environ";
  }

 private:
  std::vector<std::string> variables_;
  pid_t pid_ = -1;
};

// A settings file over 1 MiB is refused before its content is allocated, and one whose size is
// unknown (files under /proc) or that grows while it is read is refused once it delivers more,
// by both sources: the optional system file fails the load as well, not silently.
TEST_F(LoadFiles, FilesOverOneMebibyteAreRefusedFromEitherSource) {
  auto padded_to = [](std::size_t size) {
    std::string content = "device = \"/dev/padded\"\n#";
    content.resize(size - 1, 'x');
    return content + "\n";
  };
  LargeEnvironmentProcess process(kMaxSettingsFileSize + 50000);
  ASSERT_TRUE(process.started());
  ASSERT_TRUE(std::filesystem::is_regular_file(process.environ_path()));
  ASSERT_EQ(std::filesystem::file_size(process.environ_path()), 0u);

  struct Case {
    const char* name;
    std::function<std::string(const std::string& folder)> make;  // answers the file's path
    std::string outcome;  // the device read, or the error text with NAME for the file's name
  };
  const Case cases[] = {
      {"exactly 1 MiB",
       [&](const std::string& folder) {
         return dir_.write(folder + "/big.toml", padded_to(kMaxSettingsFileSize));
       },
       "/dev/padded"},
      {"1 MiB and one byte",
       [&](const std::string& folder) {
         return dir_.write(folder + "/big.toml", padded_to(kMaxSettingsFileSize + 1));
       },
       "configuration file \"NAME\" is larger than 1048576 bytes"},
      {"sparse 1 TiB",
       [&](const std::string& folder) {
         const std::string path = dir_.write(folder + "/big.toml", "device = \"/dev/sparse\"\n");
         if (::truncate(path.c_str(), off_t{1} << 40) != 0) ADD_FAILURE() << "truncate failed";
         return path;
       },
       "configuration file \"NAME\" is larger than 1048576 bytes"},
      {"size 0 but more than 1 MiB to read",
       [&](const std::string&) { return process.environ_path(); },
       "configuration file \"NAME\" is larger than 1048576 bytes"},
  };
  work_file("empty.toml", "");
  const std::string missing_system_file = inputs_.system_file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inputs_.system_file = missing_system_file;
    auto expected = [&](const std::string& name) {
      std::string text = c.outcome;
      if (const std::size_t at = text.find("NAME"); at != std::string::npos) {
        text.replace(at, 4, name);
      }
      return text;
    };
    auto device_or_error = [](const SettingsResult<Settings>& read) {
      return read ? read->device : error_of(read);
    };
    const std::string path = c.make("work");
    const std::string name = path.starts_with(work_ + "/") ? path.substr(work_.size() + 1) : path;
    EXPECT_EQ(device_or_error(load(name)), expected(name)) << "named by config";
    inputs_.system_file = c.make("etc");
    EXPECT_EQ(device_or_error(load("empty.toml")), expected(inputs_.system_file))
        << "as the system file";
  }
}

TEST(NestingScan, EstimatesNeverBelowTheRealDepth) {
  auto dots = [](int n) {
    std::string s = "a";
    for (int i = 1; i < n; ++i) s += ".a";
    return s;
  };
  struct Case {
    std::string text;
    bool too_deep;  // with a limit of 8
  };
  const Case cases[] = {
      {"[" + dots(8) + "]\n", false},
      {"[" + dots(9) + "]\n", true},
      {"[" + dots(4) + "]\n" + dots(4) + " = 1\n", false},
      {"[" + dots(4) + "]\n" + dots(5) + " = 1\n", true},
      {"[[" + dots(9) + "]]\n", true},
      {"[\"" + dots(20) + "\"]\n", false},
      {"x = [[[[[[[1]]]]]]]\n", false},
      {"x = [[[[[[[[1]]]]]]]]\n", false},
      {"x = [[[[[[[[[1]]]]]]]]]\n", true},
      {"a.b = {c.d = {e.f = [1]}}\n", false},
      {"a.b = {c.d = {e.f = [[[1]]]}}\n", false},
      {"a.b = {c.d = {e.f = [[[[1]]]]}}\n", true},
      {"x = [1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5]\n", false},
      {"x = {a = 1.5, b = 2.5, c = 3.5, d = 4.5, e = 5.5, f = 6.5, g = 7.5, h = 8.5, i = 9.5}\n",
       false},
      {"a = 1.5\nb = 2.5\nc = 3.5\nd = 4.5\ne = 5.5\nf = 6.5\ng = 7.5\nh = 8.5\ni = 9.5\n", false},
      {"# [" + dots(20) + "]\n", false},
      {"s = '''\n[" + dots(20) + "]\n'''\n", false},
      {"s = \"\"\"x\"\"\"\"\"\n[" + dots(9) + "]\n", true},
      {"s = \"open\n[" + dots(9) + "]\n", true},
      // An array of tables holds its tables one level further down.
      {nested_arrays_of_tables(4), false},
      {nested_arrays_of_tables(5), true},
      {nested_arrays_of_tables(4) + "x = 1\n", false},
      {nested_arrays_of_tables(4) + "x = []\n", true},
      {nested_arrays_of_tables(3) + "[a.a.a.b]\nx = {}\n", false},
      {nested_arrays_of_tables(3) + "[a.a.a.b]\nx = {y = []}\n", true},
      {nested_arrays_of_tables(3) + "[a.a.a.b.c]\nx = {}\n", true},
      {"[[a]]\n[a.b]\nc.d.e.f = [[1]]\n", false},
      {"[[a]]\n[a.b]\nc.d.e.f = [[[1]]]\n", true},
      {"[[a]]\n[[a]]\n[[a.b]]\n[[a.b]]\n[[a.b.c]]\nd = [[[1]]]\n", true},
      {"[[a]]\n[[a]]\n[[a.b]]\n[[a.b]]\n[[a.b.c]]\nd = [[1]]\n", false},
      {"[[ a . b ]]\n[[ a . b . c ]]\n[[ \"a\" . b . c . d ]]\ne = {}\n", false},
      {"[[ a . b ]]\n[[ a . b . c ]]\n[[ \"a\" . b . c . d ]]\ne = {f = {}}\n", true},
      {"[[a.b]]\n[[a.b.c]]\n[[a.b.c.d]]\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(find_excess_nesting(c.text, 8).has_value(), c.too_deep);
  }

  // The promise itself, against what the reader builds: a document that the scan passes at a
  // limit never nests deeper than that limit once converted.
  for (const Case& c : cases) {
    for (std::size_t limit = 1; limit <= 12; ++limit) {
      SCOPED_TRACE(c.text.substr(0, 60) + " within " + std::to_string(limit));
      if (find_excess_nesting(c.text, limit)) continue;
      const auto converted = parse_toml_document(c.text, "t.toml", limit);
      EXPECT_TRUE(
          converted ||
          !settings_error_text(converted.error()).starts_with("exceeded maximum nesting depth"))
          << settings_error_text(converted.error());
    }
  }
}

// Should the scan ever pass a document deeper than the limit, the conversion refuses it too, and
// says where, as the scan would.
TEST(NestingScan, ConversionRefusesWhatIsDeeperThanTheLimitWithItsPosition) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"[[a]]\n[[a.a]]\n", 3, "exceeded maximum nesting depth of 3 at line 2, column 1 in t.toml"},
      {"x = 1\ny = [[[1]]]\n", 2,
       "exceeded maximum nesting depth of 2 at line 2, column 7 in t.toml"},
      {"a.b = {c = {}}\n", 2, "exceeded maximum nesting depth of 2 at line 1, column 12 in t.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto converted = parse_toml_document(c.text, "t.toml", c.limit);
    ASSERT_FALSE(converted);
    EXPECT_EQ(settings_error_text(converted.error()), c.expected);
  }
}

// Files nested 100,000 levels deep, behind every lead-in that the TOML reader skips: each must
// be refused by the nesting guard at its exact position, never reach the reader (whose recursion
// would overflow the stack), whether it is the system file or the named one.
TEST_F(LoadFiles, DeepFilesAreRefusedBehindAnyLeadIn) {
  constexpr int kLevels = 100000;
  auto repeat = [](std::string_view part, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += part;
    return s;
  };
  const std::string path = "a" + repeat(".a", kLevels - 1);

  struct Shape {
    const char* name;
    std::string line;    // without its line end
    std::size_t column;  // where the guard stops when the line opens the file
  };
  const Shape shapes[] = {
      {"table header", "[" + path + "]", 513},
      {"array-of-tables header", "[[" + path + "]]", 514},
      {"dotted key", path + " = 1", 512},
      {"keys within an inline table", "x = {" + path + " = 1}", 515},
      {"arrays", "x = " + repeat("[", kLevels) + repeat("]", kLevels), 261},
      {"inline tables", "x = " + repeat("{a=", kLevels) + "1" + repeat("}", kLevels), 773},
  };
  struct LeadIn {
    const char* name;
    std::string text;
    const char* line_end;
    std::size_t line;          // of the deep line
    std::size_t column_shift;  // characters before the deep line's start on that line
  };
  const LeadIn lead_ins[] = {
      {"none", "", "\n", 1, 0},
      {"byte-order mark", "\xEF\xBB\xBF", "\n", 1, 0},
      {"CR LF line ends", "device = \"/dev/x\"\r\n", "\r\n", 2, 0},
      {"blanks and tabs", " \t \t", "\n", 1, 4},
      {"byte-order mark, comment, CR LF, tab", "\xEF\xBB\xBF# deep\r\n\t ", "\r\n", 2, 2},
  };
  work_file("valid.toml", "device = \"/dev/ok\"\n");
  for (const LeadIn& lead_in : lead_ins) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(shape.name) + " after lead-in: " + lead_in.name);
      const std::string content = lead_in.text + shape.line + lead_in.line_end;
      const std::string cause = "exceeded maximum nesting depth of 256 at line " +
                                std::to_string(lead_in.line) + ", column " +
                                std::to_string(shape.column + lead_in.column_shift);

      work_file("deep.toml", content);
      EXPECT_EQ(error_of(load("deep.toml")), cause + " in deep.toml");

      system_file(content);
      EXPECT_EQ(error_of(load("valid.toml")), cause + " in ../etc/quorvelrc");
      system_file("");
    }
  }
}

}  // namespace
}  // namespace quorvel::settings
