#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "settings/settings.h"
#include "watch/messages.h"

namespace quorvel::watch {

// One run of the tool from the process's arguments: the command line, the settings, one check
// of the configured device and the messages and restart that the check calls for. Help,
// version and usage errors end the process inside the command-line parser; otherwise the
// return value is the exit status, 0 in every outcome.
// REQUIRES: prepare_process() (core/startup.h) has run.
int run(int argc, char** argv);

// What one check found: the device's available space, or the not-found text naming it.
using LookupAnswer = std::variant<DiskSpace, std::string>;

// Looks the device up in the mount table, measuring only the device's own lines; nothing of the
// lookup outlives this call.
[[nodiscard]] LookupAnswer look_up_device(const std::string& device);

// The messages and the restart that a lookup answer calls for, in order. Sends each message
// through send and runs the restart through restart; both are borrowed for the call.
template <class Send, class Restart>
void react(const settings::Settings& settings, const LookupAnswer& answer, Send&& send,
           Restart&& restart) {
  if (const auto* not_found = std::get_if<std::string>(&answer)) {
    send(not_found_message(*not_found));
    return;
  }
  const DiskSpace& space = std::get<DiskSpace>(answer);
  // Compared as unsigned integers: equal gives no alert, and a threshold of 0 never does.
  if (!(space.bytes < settings.threshold)) return;
  std::string alert = alert_message(space, settings.device);
  if (settings.systemctl.command.empty()) {
    send(alert);
    return;
  }
  send(restart_notice(std::move(alert)));
  send(restart(settings.systemctl));
}

}  // namespace quorvel::watch
