// The reader of a proxy's answer to CONNECT, fed as the tunnel's reads bring it: the first byte
// sets the size of each read, the rest is the answer. The reader must decide before the
// tunnel's buffer is full, since a full buffer cannot take another read.

#include <algorithm>
#include <string_view>

#include "fuzz_input.h"
#include "notify/tunnel.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = static_cast<std::size_t>(data[0] % 64) + 1;
  const std::string_view answer = fuzz::as_text(data + 1, size - 1);
  std::size_t received = 0;
  while (received < answer.size() && received < notify::kTunnelBufferSize) {
    received = std::min({received + step, answer.size(), notify::kTunnelBufferSize});
    const notify::TunnelProgress progress =
        notify::classify_tunnel_answer(answer.substr(0, received));
    if (progress.state == notify::TunnelState::kFailed) {
      QUORVEL_FUZZ_CHECK(progress.failure == notify::kTunnelHeadersTooLongText ||
                         progress.failure == notify::kTunnelAuthRequiredText ||
                         progress.failure == notify::kTunnelUnsuccessfulText);
      return 0;
    }
    if (progress.state == notify::TunnelState::kOpen) return 0;
    QUORVEL_FUZZ_CHECK(received < notify::kTunnelBufferSize);
  }
  return 0;
}
