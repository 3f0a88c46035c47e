#include "watch/messages.h"

#include <charconv>
#include <system_error>

#include "core/utf8.h"

namespace quorvel::watch {
namespace {

constexpr double kStep = 0.0009765625;  // 1 / 1024, exact in binary

constexpr std::string_view kStopSign = "\xF0\x9F\x9B\x91";  // U+1F6D1
constexpr std::string_view kSirenWithSelectors =
    "\xEF\xB8\x8F\xEF\xB8\x8F"                               // U+FE0F twice,
    "\xF0\x9F\x9A\xA8";                                      // then U+1F6A8
constexpr std::string_view kSunflower = "\xF0\x9F\x8C\xBB";  // U+1F33B
constexpr std::string_view kGoblin = "\xF0\x9F\x91\xB9";     // U+1F479
constexpr std::string_view kFence = "```";

constexpr std::string_view kEmptyStdout = "-- stdout is empty --";
constexpr std::string_view kEmptyStderr = "-- stderr is empty --";

char unit_letter(SpaceUnit unit) {
  switch (unit) {
    case SpaceUnit::B:
      return 'B';
    case SpaceUnit::K:
      return 'K';
    case SpaceUnit::M:
      return 'M';
    case SpaceUnit::G:
      return 'G';
  }
  return '?';
}

// The captured stream as shown in a report: unchanged when it is non-empty UTF-8.
std::string_view shown_stream(std::string_view captured, std::string_view placeholder) {
  if (captured.empty() || !is_valid_utf8(captured)) return placeholder;
  return captured;
}

// Telegram's Markdown takes "_", "*", "`" and "[" outside an entity as the start of one and
// refuses a message whose entity never closes. A backslash before each makes it plain text.
void append_outside_entities(std::string& out, std::string_view value) {
  for (const char c : value) {
    if (c == '_' || c == '*' || c == '`' || c == '[') out += '\\';
    out += c;
  }
}

std::string failed_head(const settings::Systemctl& systemctl) {
  std::string text(kGoblin);
  text += ' ';
  text += command_label(systemctl);
  text += " *Failed!*\n";
  return text;
}

void append_code_block(std::string& out, std::string_view body) {
  out += kFence;
  out += body;
  out += kFence;
}

}  // namespace

DiskSpace DiskSpace::from_bytes(std::uint64_t bytes) {
  // The conversion rounds to nearest, ties to even (exact below 2^53).
  const double converted = static_cast<double>(bytes);
  if (bytes < 1024) return DiskSpace{SpaceUnit::B, bytes, converted};
  const double k = converted * kStep;
  if (k < 1024.0) return DiskSpace{SpaceUnit::K, bytes, k};
  const double m = k * kStep;
  if (m < 1024.0) return DiskSpace{SpaceUnit::M, bytes, m};
  return DiskSpace{SpaceUnit::G, bytes, m * kStep};
}

void format_disk_space(const DiskSpace& space, std::string& out) {
  // Large enough for the integer part of any finite double, the point and one digit.
  char buffer[400];
  std::to_chars_result result;
  if (space.size_unit == SpaceUnit::B) {
    result = std::to_chars(buffer, buffer + sizeof buffer, space.bytes);
  } else {
    // to_chars with a precision rounds the exact binary value correctly, ties to even, and is
    // independent of the locale.
    result =
        std::to_chars(buffer, buffer + sizeof buffer, space.value, std::chars_format::fixed, 1);
  }
  if (result.ec == std::errc()) out.append(buffer, result.ptr);
  out += unit_letter(space.size_unit);
}

std::string disk_space_text(const DiskSpace& space) {
  std::string text;
  format_disk_space(space, text);
  return text;
}

std::string not_found_text(std::string_view device) {
  std::string text = "Unable to find the remaining space on ";
  append_outside_entities(text, device);
  return text;
}

std::string not_found_message(std::string_view not_found_text) {
  std::string text(kStopSign);
  text += ' ';
  text += not_found_text;
  return text;
}

std::string alert_message(const DiskSpace& space, std::string_view device) {
  std::string text(kSirenWithSelectors);
  text += " Only *";
  format_disk_space(space, text);
  text += "* of device `";
  text += device;
  text += "` is remaining.";
  return text;
}

std::string restart_notice(std::string alert) {
  alert += " Restarting service...";
  return alert;
}

std::string command_label(const settings::Systemctl& systemctl) {
  std::string text = "`systemctl ";
  text += systemctl.command;
  text += ' ';
  text += systemctl.unit;
  text += '`';
  return text;
}

std::string success_report(const settings::Systemctl& systemctl) {
  std::string text(kSunflower);
  text += ' ';
  text += command_label(systemctl);
  text += " *was Successful.*";
  return text;
}

std::string start_error_report(const settings::Systemctl& systemctl, std::string_view error_text) {
  std::string text = failed_head(systemctl);
  append_code_block(text, error_text);
  return text;
}

std::string failure_report(const settings::Systemctl& systemctl, std::string_view captured_stdout,
                           std::string_view captured_stderr) {
  const std::string_view out = shown_stream(captured_stdout, kEmptyStdout);
  const std::string_view err = shown_stream(captured_stderr, kEmptyStderr);
  std::string text = failed_head(systemctl);
  // Room for the whole report at once: output of a hundred megabytes is copied once, not again
  // when the closing fence outgrows the buffer.
  text.reserve(text.size() + 4 * kFence.size() + 1 + out.size() + err.size());
  append_code_block(text, out);
  text += '\n';
  append_code_block(text, err);
  return text;
}

}  // namespace quorvel::watch
