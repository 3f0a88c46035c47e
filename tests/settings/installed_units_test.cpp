// The systemd units that the build installs, checked against the unit that a run restarts when
// it falls back to the built-in defaults. A shipped service of that name would be restarted by
// its own run, which then waits on its own start job until the service's time limit stops it.
#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quorvel::settings {
namespace {

using test_support::TempDir;

// Runs argv[0] (looked up in PATH) with argv and waits; the exit status, or -1.
int run(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The unit that "systemctl <command> name" acts on: a name without a unit type suffix is taken
// as a service.
std::string unit_file_name(const std::string& name) {
  static const char* const kTypes[] = {".service", ".socket",    ".target", ".device",
                                       ".mount",   ".automount", ".swap",   ".timer",
                                       ".path",    ".slice",     ".scope"};
  for (const char* type : kTypes) {
    if (name.ends_with(type)) return name;
  }
  return name + ".service";
}

// The service that a timer starts: the one named in Unit=, else the one of its own name.
std::string service_of_timer(const std::filesystem::path& timer) {
  std::ifstream in(timer);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Unit=")) return line.substr(5);
  }
  return timer.stem().string() + ".service";
}

TEST(InstalledUnits, NoneIsTheUnitThatTheDefaultsRestart) {
  TempDir destination;
  ASSERT_EQ(run({CMAKE_COMMAND, "-E", "env", "DESTDIR=" + destination.path(), CMAKE_COMMAND,
                 "--install", QUORVEL_BINARY_DIR}),
            0);

  // Every file installed into a systemd/system folder, wherever the unit folder was set.
  std::set<std::string> units;
  std::vector<std::filesystem::path> timers;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(destination.path())) {
    const std::filesystem::path folder = entry.path().parent_path();
    if (!entry.is_regular_file() || folder.filename() != "system" ||
        folder.parent_path().filename() != "systemd") {
      continue;
    }
    units.insert(entry.path().filename().string());
    if (entry.path().extension() == ".timer") timers.push_back(entry.path());
  }
  ASSERT_FALSE(units.empty());
  ASSERT_FALSE(timers.empty());

  const std::string restarted = unit_file_name(default_settings().systemctl.unit);
  for (const std::string& unit : units) {
    SCOPED_TRACE(unit);
    EXPECT_NE(unit, restarted);
  }
  // Renaming the service alone would leave the timer starting a unit that does not exist.
  for (const std::filesystem::path& timer : timers) {
    SCOPED_TRACE(timer.filename().string());
    EXPECT_TRUE(units.contains(service_of_timer(timer)));
  }
}

}  // namespace
}  // namespace quorvel::settings
