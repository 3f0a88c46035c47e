#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::settings {

// A check applied to each value of an option; false rejects the value.
using ValueCheck = bool (*)(std::string_view value);

// The check of the `config` option: every text is a valid file name here, so it accepts all.
[[nodiscard]] bool config_validator(std::string_view value);

// An option that takes exactly one value and may be given at most once.
struct ValueOption {
  char short_name = 0;             // the letter after "-"
  std::string long_name;           // the name after "--"
  std::string value_name;          // shown between angle brackets
  std::string help;                // one line in the help text
  std::string default_value;       // used exactly as if given when the option is absent
  ValueCheck validator = nullptr;  // applied after the UTF-8 test; nullptr accepts all
};

// The definition of the program's command line. The parser adds the help ("-h", "--help") and
// version ("-V", "--version") options itself.
struct CommandLine {
  std::string name;  // application name, also the fallback invocation name
  std::string version;
  std::string about;  // second line of the help
  ValueOption config;
};

// The program's command-line definition.
[[nodiscard]] CommandLine build_cli();

enum class OutputStream { kStandardOutput, kStandardError };

// What the parse shows before the process ends: the text as written, where it goes and the
// exit status that follows it (0 for help and version, 2 for a usage error).
struct CommandLineExit {
  std::string text;
  OutputStream stream = OutputStream::kStandardOutput;
  int status = 0;
};

// Either the value of the `config` option (always valid UTF-8) or the end of the process.
using ParseOutcome = std::variant<std::string, CommandLineExit>;

// Whether texts written to each stream carry colour sequences.
struct OutputColours {
  bool standard_output = false;
  bool standard_error = false;
};

// Whether a stream gets colour: it is a terminal, TERM is set (nullptr when unset) and is not
// "dumb", and NO_COLOR is unset, whatever its value.
[[nodiscard]] bool colour_wanted(bool is_terminal, const char* term, const char* no_color);

// The whole parse as a function of its inputs. args holds the process arguments as byte
// strings, the first being the path through which the program was started (it may be
// missing or empty). Writes nothing and never ends the process.
[[nodiscard]] ParseOutcome parse_arguments(const CommandLine& cli,
                                           std::span<const std::string> args,
                                           OutputColours colours);

// Parses the process arguments and returns the value of `config`. On help, version or a usage
// error it writes the text to its stream (a failed write is ignored), flushes, and ends the
// process with the text's status; it does not return then. Colour is chosen per stream from
// isatty and the environment variables TERM and NO_COLOR.
[[nodiscard]] std::string parse_command_line(CommandLine cli, std::span<const std::string> args);

}  // namespace quorvel::settings
