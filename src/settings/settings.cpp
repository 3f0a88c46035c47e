#include "settings/settings.h"

namespace quorvel::settings {

Settings default_settings() {
  return Settings{
      .device = "/dev/sde",
      .threshold = 104857600,
      .systemctl = Systemctl{.command = "restart", .unit = "quorvel"},
      .telegram = Telegram{.api_key = "", .chat_id = 0},
  };
}

}  // namespace quorvel::settings
