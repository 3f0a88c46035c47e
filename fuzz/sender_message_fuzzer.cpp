// The sender's reader of the message on its standard input: any bytes. What it accepts must be
// exactly the layout written back: the head made from what was read, then the text.

#include <string>

#include "fuzz_input.h"
#include "notify/sender_message.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(fuzz::as_text(data, size));
  const auto message = notify::parse_sender_message(input);
  if (!message) return 0;
  const std::string again =
      notify::sender_message_head(message->telegram, message->text.size()) + message->text;
  QUORVEL_FUZZ_CHECK(again == input);
  return 0;
}
