#pragma once

// The sendMessage request of the Telegram Bot API.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "notify/delivery.h"
#include "notify/https_client.h"
#include "settings/settings.h"

namespace quorvel::notify {

// The Bot API's address: scheme and host, without a path.
inline constexpr std::string_view kBotApiOrigin = "https://api.telegram.org";

// "<origin>/bot<api_key>": the key inserted byte for byte.
[[nodiscard]] std::string base_url_text(std::string_view origin, std::string_view api_key);

// The sendMessage request for base_url ("/sendMessage" appended, the whole parsed as an
// absolute URL): POST, content-type application/json and the JSON body. Fails with kind Builder
// ("URL scheme is not allowed") when the text does not parse or the URL has no host.
[[nodiscard]] tl::expected<Request, ClientError> build_send_message_request(
    std::string_view base_url, std::int64_t chat_id, std::string_view text);

// send_telegram_message with the Bot API at origin in place of kBotApiOrigin, e.g.
// "https://127.0.0.1:8443". For tests against a stand-in Bot API.
void send_message_to(std::string_view origin, const settings::Telegram& telegram,
                     std::string_view text, MonotonicTime started = read_monotonic_clock());

}  // namespace quorvel::notify
