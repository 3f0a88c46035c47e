// quorvel-send: delivers one Telegram message that the check hands over on standard input (the
// layout of notify/sender_message.h), then exits with status 0, whatever became of the
// delivery: a failed delivery prints its own line on standard error. Input that cannot be read
// or parsed ends the program with kUnreadableMessageStatus, printing nothing.

#include <unistd.h>

#include <cstdlib>

#include "core/startup.h"
#include "notify/notify.h"
#include "notify/sender_message.h"

int main() {
  if (!quorvel::prepare_process()) return EXIT_FAILURE;
  const auto message = quorvel::notify::read_sender_message(STDIN_FILENO);
  if (!message) return quorvel::notify::kUnreadableMessageStatus;
  quorvel::notify::send_telegram_message(message->telegram, message->text);
  return EXIT_SUCCESS;
}
