#pragma once

// The Telegram notifier: delivers one Markdown text to the configured chat.

#include <string_view>

#include "notify/delivery.h"
#include "settings/settings.h"

namespace quorvel::notify {

// Sends text (UTF-8, Telegram Markdown, sent unchanged) to telegram.chat_id through the Bot API
// method sendMessage at https://api.telegram.org, over a new HTTPS client that is released
// before the call returns. Does nothing at all when telegram.api_key is empty or
// telegram.chat_id is 0. Blocks until the delivery has ended: at most 30 seconds after started
// (a reading of read_monotonic_clock; by default the call itself), plus the winding down of the
// client's worker thread. The sender passes its own start, so that the time it spent reading
// the message and building the client counts, and it always reports its own time-out before
// the check's limit (kSenderLimit) runs out.
// Never reports to the caller: a failed delivery writes one line on standard error (never
// holding the bot key); a reply of any status is not examined.
void send_telegram_message(const settings::Telegram& telegram, std::string_view text,
                           MonotonicTime started = read_monotonic_clock());

}  // namespace quorvel::notify
