// The command-line parser over any arguments: the pieces of the input between NUL bytes, the
// first being the program path; the first byte also picks the colours.

#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/utf8.h"
#include "fuzz_input.h"
#include "settings/command_line.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const settings::CommandLine cli = settings::build_cli();
  const std::string_view text = fuzz::as_text(data, size);
  settings::OutputColours colours;
  if (!text.empty()) {
    colours.standard_output = (text[0] & 1) != 0;
    colours.standard_error = (text[0] & 2) != 0;
  }
  std::vector<std::string> args = size == 0 ? std::vector<std::string>{} : fuzz::split_at_nul(text);
  const settings::ParseOutcome outcome = settings::parse_arguments(cli, args, colours);
  if (const auto* config = std::get_if<std::string>(&outcome)) {
    QUORVEL_FUZZ_CHECK(is_valid_utf8(*config));
  } else {
    const auto& exit = std::get<settings::CommandLineExit>(outcome);
    QUORVEL_FUZZ_CHECK(exit.status == 0 || exit.status == 2);
    QUORVEL_FUZZ_CHECK(!exit.text.empty());
    // Help and version go to standard output, usage errors to standard error.
    QUORVEL_FUZZ_CHECK((exit.status == 0) ==
                       (exit.stream == settings::OutputStream::kStandardOutput));
  }
  return 0;
}
