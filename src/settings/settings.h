#pragma once

#include <cstdint>
#include <string>

namespace quorvel::settings {

struct Systemctl {
  std::string command;  // first argument of systemctl; empty means no restart is attempted
  std::string unit;     // second argument of systemctl
};

struct Telegram {
  std::string api_key;   // the bot key; empty means nothing is sent
  std::int64_t chat_id;  // signed Telegram chat id; 0 means nothing is sent
};

struct Settings {
  std::string device;       // device name exactly as the mount table writes it
  std::uint64_t threshold;  // alert when the available bytes are strictly below this
  Systemctl systemctl;
  Telegram telegram;
};

// The built-in defaults used when nothing else is configured or loading fails.
[[nodiscard]] Settings default_settings();

}  // namespace quorvel::settings
