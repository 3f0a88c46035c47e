// notify_bench KEY CHAT_ID TEXT: one send_telegram_message call, as a run of quorvel makes it
// for one alert. Used by notify.sh until the quorvel binary's own run sends messages.

#include <cstdlib>
#include <cstdio>

#include "notify/notify.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: notify_bench KEY CHAT_ID TEXT\n", stderr);
    return 2;
  }
  quorvel::notify::send_telegram_message(
      quorvel::settings::Telegram{argv[1], std::strtoll(argv[2], nullptr, 10)}, argv[3]);
  return 0;
}
