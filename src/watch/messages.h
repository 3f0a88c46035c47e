#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace quorvel::watch {

// The unit in which a size is shown, in steps of 1024. There is no unit above G.
enum class SpaceUnit { B, K, M, G };

// An amount of free space. Plain value: owns nothing, copied freely.
struct DiskSpace {
  SpaceUnit size_unit = SpaceUnit::B;
  std::uint64_t bytes = 0;  // the count given to from_bytes, unchanged
  double value = 0.0;       // bytes divided by 1024 once per step above B (not shown for B)

  // Picks the unit: B when bytes < 1024 (integer test); otherwise the smallest of K, M, G whose
  // float value is below 1024.0, or G however large. Cannot fail.
  [[nodiscard]] static DiskSpace from_bytes(std::uint64_t bytes);
};

// Appends the size text of space to out: "<bytes>B" for B, otherwise the value with exactly
// one digit after the point (nearest tenth of the exact float, ties to the even digit) and the
// unit letter, e.g. "1023B", "1.2K", "1024.0K", "17179869184.0G".
void format_disk_space(const DiskSpace& space, std::string& out);

// The size text alone.
[[nodiscard]] std::string disk_space_text(const DiskSpace& space);

// Every text below is UTF-8 in Telegram's Markdown. Inserted values (device, size text,
// command, unit, error text, captured output) are copied verbatim, except where the not-found
// text places the device outside any entity.

// "Unable to find the remaining space on <device>": the lookup answer when the device is not
// listed. Never sent alone. The device stands outside any entity, so each "_", "*", "`" and
// "[" in it gets a backslash before it, Telegram's escape for them; otherwise, as with any
// markup opened and never closed, Telegram refuses the whole message
// ("/dev/mapper/data_vg-tmp" is written "/dev/mapper/data\_vg-tmp").
[[nodiscard]] std::string not_found_text(std::string_view device);

// The message sent when the device is not listed: U+1F6D1, a space, then the text made by
// not_found_text (pass that text, not the device).
[[nodiscard]] std::string not_found_message(std::string_view not_found_text);

// The low-space alert: U+FE0F U+FE0F U+1F6A8 " Only *<size>* of device `<device>` is remaining."
[[nodiscard]] std::string alert_message(const DiskSpace& space, std::string_view device);

// The alert followed by " Restarting service...": sent instead of the alert when a restart
// follows. Consumes the alert.
[[nodiscard]] std::string restart_notice(std::string alert);

// "`systemctl <command> <unit>`": names the restart in every report.
[[nodiscard]] std::string command_label(const settings::Systemctl& systemctl);

// Report of a restart whose child ended with wait status 0. Shows neither output stream.
[[nodiscard]] std::string success_report(const settings::Systemctl& systemctl);

// Report of a restart that could not be started (or whose wait failed); error_text is the
// description of the failure, set as a code block.
[[nodiscard]] std::string start_error_report(const settings::Systemctl& systemctl,
                                             std::string_view error_text);

// Report of a restart whose child ended any other way. Each captured stream is set as a code
// block unchanged, or replaced by its placeholder ("-- stdout is empty --",
// "-- stderr is empty --") when it is empty or not valid UTF-8.
[[nodiscard]] std::string failure_report(const settings::Systemctl& systemctl,
                                         std::string_view captured_stdout,
                                         std::string_view captured_stderr);

}  // namespace quorvel::watch
