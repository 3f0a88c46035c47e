// bot_api_stand_in: the stand-in Bot API as a program, for the end-to-end tests and the
// benchmark. It prints "listening on PORT" on standard output once it accepts connections and
// serves until SIGTERM or SIGINT.
//
//   bot_api_stand_in --cert FILE --key FILE [--address IP] [--port N] [--record FILE]
//                    [--reply 200|401|...|never|head-only|slow-head|huge-head|
//                             reset-in-handshake|redirect:N[:STATUS]]
//                    [--location URL] [--tls-version 1.0]
//                    [--reply-bytes FILE] [--interim-bytes FILE]
//
// A later option overrides an earlier one; --location applies to the redirect replies of the
// --reply given before it or after it. --reply-bytes sends FILE's bytes as the reply to every
// request that is not redirected, then holds the connection; --interim-bytes sends FILE's bytes
// before every reply (interim heads such as "HTTP/1.1 100 Continue"). Both apply whichever
// --reply is given.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "support/bot_api_stand_in.h"

namespace {

using quorvel::test_support::BotApiStandIn;
using quorvel::test_support::parse_stand_in_script;
using quorvel::test_support::StandInOptions;

int usage() {
  std::fputs(
      "usage: bot_api_stand_in --cert FILE --key FILE [--address IP] [--port N]\n"
      "                        [--record FILE] [--reply 200|never|head-only|slow-head|huge-head|\n"
      "                                         reset-in-handshake|redirect:N[:STATUS]]\n"
      "                        [--location URL] [--tls-version 1.0]\n"
      "                        [--reply-bytes FILE] [--interim-bytes FILE]\n",
      stderr);
  return 2;
}

// The whole contents of a file, or nullopt when it cannot be read.
std::optional<std::string> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  StandInOptions options;
  std::string location;
  std::optional<std::string> reply_bytes;
  std::string interim;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (flag == "--cert") {
      options.cert_path = value;
    } else if (flag == "--key") {
      options.key_path = value;
    } else if (flag == "--address") {
      options.address = value;
    } else if (flag == "--port") {
      const long port = std::strtol(value.c_str(), nullptr, 10);
      if (port < 0 || port > 65535) return usage();
      options.port = static_cast<std::uint16_t>(port);
    } else if (flag == "--record") {
      options.record_path = value;
    } else if (flag == "--reply") {
      const auto script = parse_stand_in_script(value);
      if (!script) return usage();
      options.script = *script;
    } else if (flag == "--location") {
      location = value;
    } else if (flag == "--reply-bytes" || flag == "--interim-bytes") {
      const std::optional<std::string> bytes = file_bytes(value);
      if (!bytes) return usage();
      if (flag == "--reply-bytes") {
        reply_bytes = *bytes;
      } else {
        interim = *bytes;
      }
    } else if (flag == "--tls-version") {
      if (value != "1.0") return usage();
      options.tls_1_0_only = true;
    } else {
      return usage();
    }
  }
  if (options.cert_path.empty() || options.key_path.empty()) return usage();
  options.script.redirect_location = location;
  options.script.interim = interim;
  if (reply_bytes) {
    options.script.reply = quorvel::test_support::StandInReply::kBytes;
    options.script.reply_bytes = *reply_bytes;
  }

  // Blocked before the server thread starts, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    BotApiStandIn stand_in(options);
    std::printf("listening on %u\n", static_cast<unsigned>(stand_in.port()));
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bot_api_stand_in: %s\n", failure.what());
    return 1;
  }
  return 0;
}
