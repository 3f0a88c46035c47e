#include "watch/watch.h"

#include <string>
#include <vector>

#include "diskinfo/diskinfo.h"
#include "notify/launch.h"
#include "settings/command_line.h"
#include "watch/restart.h"

namespace quorvel::watch {

LookupAnswer look_up_device(const std::string& device) {
  std::optional<std::uint64_t> available;
  {
    const auto snapshot = diskinfo::SystemSnapshot::create();
    // Only the device's own lines are measured: a hung mount elsewhere cannot stop the check.
    available = diskinfo::look_up_available_bytes(device);
  }  // the snapshot ends here, before any message is sent
  if (available) return DiskSpace::from_bytes(*available);
  return not_found_text(device);
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const std::string config = settings::parse_command_line(settings::build_cli(), args);
  const settings::Settings settings = settings::settings_step(config);
  const LookupAnswer answer = look_up_device(settings.device);
  react(
      settings, answer,
      [&](const std::string& text) { notify::send_through_sender(settings.telegram, text); },
      [](const settings::Systemctl& systemctl) { return restart_service(systemctl); });
  return 0;
}

}  // namespace quorvel::watch
