/*
 * Parses the process arguments for the single value option `config` plus the built-in help and
 * version, producing either the config value or an exit text with its stream and status. Parser
 * reads the arguments once, collecting config values and whether a value is still awaited. finish
 * then checks for a missing value, invalid UTF-8, the validator and repeats, in that order, so the
 * first check that fails chooses the message. parse_command_line chooses colour per stream, runs
 * the parse, and for an exit result writes the text and ends the process.
 */
#include "settings/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "settings/command_line_similarity.h"
#include "settings/command_line_text.h"

namespace quorvel::settings {
namespace {

// The exit status of every usage error.
constexpr int kUsageStatus = 2;
constexpr std::string_view kHelpName = "help";
constexpr std::string_view kVersionName = "version";
// A suggestion is made only when the similarity is above this.
constexpr double kSuggestionThreshold = 0.8;

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps its length, so a prefix longer than text simply compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// An argument that is handled as an option even where a value is awaited.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// One left-to-right pass over the arguments, ending either in the value of `config` or in a
// text that ends the process.
class Parser {
 public:
  Parser(const CommandLine& cli, std::span<const std::string> args, OutputColours colours)
      : cli_(cli), args_(args), colours_(colours), invocation_(invocation_name(args, cli.name)) {}

  ParseOutcome run() {
    // The loop starts at 1 because args_[0] is the invocation path. With empty args nothing is
    // read and the default value is used.
    for (std::size_t i = 1; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      std::optional<CommandLineExit> exit;
      // No positional arguments exist, so every argument after "--" is unexpected.
      if (options_ended_) {
        exit = unexpected(arg, utf8_lossy(arg));
      } else if (awaiting_value_ && !looks_like_option(arg)) {
        values_.push_back(arg);
        awaiting_value_ = false;
      } else if (arg == "--") {
        options_ended_ = true;
      } else if (starts_with(arg, "--")) {
        exit = long_option(arg);
      } else if (looks_like_option(arg)) {
        exit = short_option(arg);
      } else {
        exit = unexpected(arg, utf8_lossy(arg));
      }
      // The first exit ends the parse and later arguments are never read, so "--help --bogus"
      // prints the help.
      if (exit) return std::move(*exit);
    }
    return finish();
  }

 private:
  std::optional<CommandLineExit> long_option(const std::string& arg) {
    // Only the first '=' splits, so "--config=a=b" gives the name "config" and the value "a=b".
    const std::string_view body = std::string_view(arg).substr(2);
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    const bool attached = equals != std::string_view::npos;
    const std::string_view value = attached ? body.substr(equals + 1) : std::string_view();

    // "--config=" attaches an empty value, so nothing is awaited.
    if (name == cli_.config.long_name) {
      take_config(attached ? std::optional<std::string_view>(value) : std::nullopt);
      return std::nullopt;
    }
    if (name == kHelpName || name == kVersionName) {
      // "--help=x" is a usage error rather than help.
      if (attached) {
        return usage_error(unexpected_value_message(utf8_lossy(value), "--" + std::string(name)),
                           usage_line(invocation_, cli_.config, config_seen_));
      }
      return name == kHelpName ? help() : version();
    }
    // An unknown long option is named without its "=value" part.
    return unexpected(arg, utf8_lossy("--" + std::string(name)));
  }

  // Only the first letter decides: help and version end the parse, the config letter takes
  // the rest of the argument as its value, and any other letter is unexpected.
  std::optional<CommandLineExit> short_option(const std::string& arg) {
    // looks_like_option has already ensured at least two bytes, so arg[1] exists.
    const char letter = arg[1];
    if (letter == 'h') return help();
    if (letter == 'V') return version();
    // "-cFILE", "-c=FILE" and "-c FILE" all give FILE, and "-c=" gives an empty value.
    if (letter == cli_.config.short_name) {
      std::string_view rest = std::string_view(arg).substr(2);
      if (rest.empty()) {
        take_config(std::nullopt);
      } else {
        if (rest.front() == '=') rest.remove_prefix(1);
        take_config(rest);
      }
      return std::nullopt;
    }
    // The message names only the first letter after '-', cut at a code point boundary so a
    // multi-byte letter is shown whole; "-xyz" is reported as "-x".
    const std::string lossy = utf8_lossy(std::string_view(arg).substr(1));
    std::size_t length = 0;
    (void)decode_utf8_at(lossy, 0, length);
    // Appended: GCC 12 misreads a literal plus a temporary string as an overlapping copy
    // (-Wrestrict).
    return unexpected(arg, std::string("-").append(lossy, 0, length));
  }

  void take_config(std::optional<std::string_view> value) {
    // Every occurrence counts, even one still awaiting its value; repeats are reported only by
    // finish.
    config_seen_ = true;
    ++config_count_;
    awaiting_value_ = !value.has_value();
    if (value) values_.emplace_back(*value);
  }

  // raw is the argument as given; shown is the part that the message names, as UTF-8.
  CommandLineExit unexpected(std::string_view raw, const std::string& shown) {
    StyledText message = unexpected_argument_message(shown);
    bool name_config = false;
    // Only long arguments get a suggestion, matched on their name without "=value".
    if (starts_with(raw, "--")) {
      std::string_view name = raw.substr(2);
      name = name.substr(0, name.find('='));
      if (const std::optional<std::string> suggestion = suggest(utf8_lossy(name))) {
        message.append(suggestion_hint("--" + *suggestion));
        name_config = *suggestion == cli_.config.long_name;
      }
      // The usage line names the config option when it is the suggestion or has already appeared.
      name_config = name_config || config_seen_;
    }
    // Any shown text starting with '-' gets the dash hint, including an argument such as "-x" met
    // after "--".
    if (starts_with(shown, "-")) message.append(dash_hint(shown));
    return usage_error(message, usage_line(invocation_, cli_.config, name_config));
  }

  // The long name most similar to typed, when it is similar enough.
  std::optional<std::string> suggest(const std::string& typed) const {
    const std::string candidates[] = {cli_.config.long_name, std::string(kHelpName),
                                      std::string(kVersionName)};
    std::optional<std::string> best;
    // Starting from the threshold and requiring a strictly higher score means a candidate must
    // beat 0.8, and a tie keeps the earlier candidate.
    double best_score = kSuggestionThreshold;
    for (const std::string& candidate : candidates) {
      const double score = jaro_winkler(typed, candidate);
      if (score > best_score) {
        best_score = score;
        best = candidate;
      }
    }
    return best;
  }

  ParseOutcome finish() {
    if (awaiting_value_) {
      // A missing value is reported before any other problem.
      return usage_error(missing_value_message(cli_.config), plain_usage());
    }
    // The default is used only when no value was given, and it goes through the same UTF-8 and
    // validator checks.
    if (values_.empty()) values_.push_back(cli_.config.default_value);
    for (const std::string& value : values_) {
      if (!is_valid_utf8(value)) return usage_error(invalid_utf8_message(), plain_usage());
    }
    if (cli_.config.validator != nullptr) {
      for (const std::string& value : values_) {
        if (!cli_.config.validator(value)) {
          return usage_error(invalid_value_message(cli_.config, value), plain_usage());
        }
      }
    }
    // Repeats are checked last, so an invalid value is reported ahead of the repeat.
    if (config_count_ > 1) {
      return usage_error(repeated_option_message(cli_.config), plain_usage());
    }
    // Exactly one value remains here.
    return std::move(values_.front());
  }

  std::string plain_usage() const { return usage_line(invocation_, cli_.config, false); }

  CommandLineExit help() const {
    // Help and version go to standard output with status 0, coloured as standard output wants.
    return {help_text(cli_, invocation_).render(colours_.standard_output),
            OutputStream::kStandardOutput, 0};
  }

  CommandLineExit version() const {
    return {version_text(cli_, invocation_).render(colours_.standard_output),
            OutputStream::kStandardOutput, 0};
  }

  CommandLineExit usage_error(const StyledText& message, std::string_view usage) const {
    return {error_text(message, usage).render(colours_.standard_error),
            OutputStream::kStandardError, kUsageStatus};
  }

  const CommandLine& cli_;
  std::span<const std::string> args_;
  OutputColours colours_;
  std::string invocation_;

  // Set by "--"; it is never cleared.
  bool options_ended_ = false;
  bool awaiting_value_ = false;  // the last option met still lacks its value
  // Chooses whether usage lines name the config option instead of "[OPTIONS]".
  bool config_seen_ = false;
  int config_count_ = 0;
  std::vector<std::string> values_;  // values of `config` in the order given
};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // A write may be partial, so the loop continues from the unwritten rest.
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      // A write interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return;  // nothing useful can be done about a failed write before the exit
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

bool config_validator(std::string_view /*value*/) { return true; }

CommandLine build_cli() {
  return CommandLine{
      .name = "quorvel",
      .version = "1.0.0",
      .about = "Appplication to watch MariaDB temporary disk usage.",
      .config =
          ValueOption{
              .short_name = 'c',
              .long_name = "config",
              .value_name = "FILE",
              .help = "Custom configuration file.",
              .default_value = "/etc/quorvelrc",
              .validator = &config_validator,
          },
  };
}

bool colour_wanted(bool is_terminal, const char* term, const char* no_color) {
  // NO_COLOR disables colour whenever it is set, even to an empty value.
  return is_terminal && term != nullptr && std::string_view(term) != "dumb" && no_color == nullptr;
}

ParseOutcome parse_arguments(const CommandLine& cli, std::span<const std::string> args,
                             OutputColours colours) {
  return Parser(cli, args, colours).run();
}

std::string parse_command_line(CommandLine cli, std::span<const std::string> args) {
  const char* term = std::getenv("TERM");
  const char* no_color = std::getenv("NO_COLOR");
  const OutputColours colours{
      .standard_output = colour_wanted(::isatty(STDOUT_FILENO) == 1, term, no_color),
      .standard_error = colour_wanted(::isatty(STDERR_FILENO) == 1, term, no_color),
  };
  ParseOutcome outcome = parse_arguments(cli, args, colours);
  // A parse that ends in a value writes nothing.
  if (std::string* config = std::get_if<std::string>(&outcome)) return std::move(*config);

  const CommandLineExit& exit = std::get<CommandLineExit>(outcome);
  // stdio buffers are flushed first, so text still buffered cannot appear after the raw write.
  std::fflush(stdout);
  std::fflush(stderr);
  write_all(exit.stream == OutputStream::kStandardOutput ? STDOUT_FILENO : STDERR_FILENO,
            exit.text);
  // Ends the process here, so the function never returns on this path.
  std::exit(exit.status);
}

}  // namespace quorvel::settings
