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
  // The delivery's 30 seconds count from here, before the message is read and the client built:
  // the check's own limit for this program counts from its start, so the two stay in order.
  const quorvel::notify::MonotonicTime started = quorvel::notify::read_monotonic_clock();
  if (!quorvel::prepare_process()) return EXIT_FAILURE;
  const auto message = quorvel::notify::read_sender_message(STDIN_FILENO);
  if (!message) return quorvel::notify::kUnreadableMessageStatus;
  quorvel::notify::send_telegram_message(message->telegram, message->text, started);
  return EXIT_SUCCESS;
}
