#include "notify/telegram.h"

#include <utility>

#include "notify/delivery.h"
#include "notify/json.h"
#include "notify/launch.h"
#include "notify/notify.h"
#include "notify/url.h"

namespace quorvel::notify {

std::string base_url_text(std::string_view origin, std::string_view api_key) {
  std::string base;
  base.reserve(origin.size() + 4 + api_key.size());
  base += origin;
  base += "/bot";
  base += api_key;
  return base;
}

tl::expected<Request, ClientError> build_send_message_request(std::string_view base_url,
                                                              std::int64_t chat_id,
                                                              std::string_view text) {
  std::optional<Url> url;
  {
    std::string request_url(base_url);
    request_url += "/sendMessage";
    // The WHATWG URL Standard alone decides what the key's characters do in the URL.
    url = parse_url(request_url);
  }  // the URL text goes as soon as it has been parsed
  if (!url || !url->host || url->host->empty()) return tl::unexpected(url_not_allowed_error());

  Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.body = write_message_body(MessageBody{chat_id, text, "markdown"});
  request.set_header("content-type", "application/json");
  return request;
}

void send_message_to(std::string_view origin, const settings::Telegram& telegram,
                     std::string_view text, MonotonicTime started) {
  if (telegram.api_key.empty() || telegram.chat_id == 0) return;

  const std::string base_url = base_url_text(origin, telegram.api_key);
  // The client comes first: a failed build sends nothing and builds no request.
  tl::expected<HttpsClient, ClientError> client = build_https_client();
  if (!client) {
    report_failure(client.error());
    return;
  }
  deliver_request(*client, build_send_message_request(base_url, telegram.chat_id, text), started);
  client->release();
}

// The sender's 30 seconds, counted from its start, end before the check stops waiting for it.
static_assert(kSenderLimit > kClientTimeout);

void send_telegram_message(const settings::Telegram& telegram, std::string_view text,
                           MonotonicTime started) {
  send_message_to(kBotApiOrigin, telegram, text, started);
}

}  // namespace quorvel::notify
