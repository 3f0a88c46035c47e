#pragma once

// The texts that the command-line parser shows: help, version line and usage errors, each
// composed of styled pieces and rendered with or without colour.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/command_line.h"

namespace quorvel::settings {

enum class TextStyle { kNone, kError, kWarning, kGood };

// A text made of pieces, each with one style. Adjacent unstyled pieces merge into one.
class StyledText {
 public:
  StyledText& append(std::string_view text, TextStyle style = TextStyle::kNone);
  StyledText& append(const StyledText& other);

  // Without colour the pieces are written plainly; with colour every piece is written as
  // ESC "[0m", the style's sequences, the piece and ESC "[0m".
  [[nodiscard]] std::string render(bool colour) const;

 private:
  struct Piece {
    TextStyle style;
    std::string text;
  };
  std::vector<Piece> pieces_;
};

// The last component of the path in args[0] when there is one and it is valid UTF-8, else
// fallback (the application name).
[[nodiscard]] std::string invocation_name(std::span<const std::string> args,
                                          std::string_view fallback);

// "--config <FILE>": the long form, a blank and the value name between angle brackets.
[[nodiscard]] std::string display_form(const ValueOption& option);

// The invocation name followed by " [OPTIONS]", or by a blank and the display form of the
// option when it is to be named instead.
[[nodiscard]] std::string usage_line(std::string_view invocation, const ValueOption& option,
                                     bool name_option);

[[nodiscard]] StyledText help_text(const CommandLine& cli, std::string_view invocation);
[[nodiscard]] StyledText version_text(const CommandLine& cli, std::string_view invocation);

// "error: " + message (hints included) + the usage block + the pointer to --help.
[[nodiscard]] StyledText error_text(const StyledText& message, std::string_view usage);

// Messages of the usage errors. Texts given here are shown as they stand; callers pass
// arguments already made valid UTF-8.
[[nodiscard]] StyledText unexpected_argument_message(std::string_view argument);
[[nodiscard]] StyledText missing_value_message(const ValueOption& option);
[[nodiscard]] StyledText repeated_option_message(const ValueOption& option);
[[nodiscard]] StyledText invalid_utf8_message();
[[nodiscard]] StyledText invalid_value_message(const ValueOption& option, std::string_view value);
[[nodiscard]] StyledText unexpected_value_message(std::string_view value,
                                                  std::string_view long_form);

// Hints that follow the unexpected-argument message.
[[nodiscard]] StyledText suggestion_hint(std::string_view long_form);
[[nodiscard]] StyledText dash_hint(std::string_view argument);

}  // namespace quorvel::settings
