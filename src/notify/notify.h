#pragma once

// The Telegram notifier: delivers one Markdown text to the configured chat.

#include <string_view>

#include "settings/settings.h"

namespace quorvel::notify {

// Sends text (UTF-8, Telegram Markdown, sent unchanged) to telegram.chat_id through the Bot API
// method sendMessage at https://api.telegram.org, over a new HTTPS client that is released
// before the call returns. Does nothing at all when telegram.api_key is empty or
// telegram.chat_id is 0. Blocks until the delivery has ended: at most 30 seconds after the
// request was handed over, plus the winding down of the client's worker thread.
// Never reports to the caller: a failed delivery writes one line on standard error (never
// holding the bot key); a reply of any status is not examined.
void send_telegram_message(const settings::Telegram& telegram, std::string_view text);

}  // namespace quorvel::notify
