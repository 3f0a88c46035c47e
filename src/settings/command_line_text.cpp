/*
 * Builds the help, version and error texts of the command line as StyledText. A StyledText is a
 * list of pieces, each with one style, and it renders with or without terminal colour sequences.
 * The message builders return fragments that the parser joins and that error_text wraps with the
 * usage line and a pointer to --help. invocation_name derives the program name for usage lines
 * from the first argument, falling back to the defined name. help_text aligns its option rows by
 * measuring them in columns.
 */
#include "settings/command_line_text.h"

#include <algorithm>
#include <cstddef>

#include "core/utf8.h"

namespace quorvel::settings {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// kNone has no sequence of its own, so it renders only the surrounding resets.
std::string_view style_sequences(TextStyle style) {
  switch (style) {
    case TextStyle::kError:
      return "\x1b[1m\x1b[31m";
    case TextStyle::kWarning:
      return "\x1b[33m";
    case TextStyle::kGood:
      return "\x1b[32m";
    case TextStyle::kNone:
      break;
  }
  return "";
}

// Width of a text on a terminal, one column per code point (the texts here are ASCII).
std::size_t columns(std::string_view text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per code
  // point.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The name in the first line of the help and in the version line.
std::string shown_name(const CommandLine& cli, std::string_view invocation) {
  // An invocation without a space shows the defined name; one with spaces shows the invocation
  // with each space turned into '-'.
  if (invocation.find(' ') == std::string_view::npos) return cli.name;
  std::string name(invocation);
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

// One line of the OPTIONS section.
struct OptionRow {
  std::string short_form;
  std::string long_form;
  std::string value;  // "<FILE>" or empty
  std::string help;
  std::string default_value;  // shown as "[default: ...]" unless empty

  std::size_t switch_columns() const {
    // The width of "-c, --config <FILE>" is 2 + 2 + 8 + 1 + 6 = 19.
    return columns(short_form) + 2 + columns(long_form) + (value.empty() ? 0 : 1 + columns(value));
  }
};

}  // namespace

StyledText& StyledText::append(std::string_view text, TextStyle style) {
  // Unstyled text merges into a preceding unstyled piece, and empty unstyled text is dropped.
  // Styled text always becomes its own piece, even when it is empty.
  if (style == TextStyle::kNone) {
    if (text.empty()) return *this;
    if (!pieces_.empty() && pieces_.back().style == TextStyle::kNone) {
      pieces_.back().text.append(text);
      return *this;
    }
  }
  pieces_.push_back(Piece{style, std::string(text)});
  return *this;
}

StyledText& StyledText::append(const StyledText& other) {
  for (const Piece& piece : other.pieces_) append(piece.text, piece.style);
  return *this;
}

std::string StyledText::render(bool colour) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    // Each piece is wrapped in resets, so its style cannot carry into the next piece.
    if (colour) {
      out.append(kReset);
      out.append(style_sequences(piece.style));
    }
    out.append(piece.text);
    if (colour) out.append(kReset);
  }
  return out;
}

std::string invocation_name(std::span<const std::string> args, std::string_view fallback) {
  // Without an argument 0, the fallback name is used.
  if (args.empty()) return std::string(fallback);
  std::string_view path = args.front();
  // Trailing separators and "." steps name no component of their own.
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // "/usr/bin/quorvel/./" is trimmed to "/usr/bin/quorvel" before taking the last component.
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "", "/", "." or ".." leave no usable name, and a name that is not valid UTF-8 would break the
  // UTF-8 output, so these fall back.
  if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last)) {
    return std::string(fallback);
  }
  return std::string(last);
}

std::string display_form(const ValueOption& option) {
  return "--" + option.long_name + " <" + option.value_name + ">";
}

// A true name_option gives "quorvel --config <FILE>"; false gives "quorvel [OPTIONS]".
std::string usage_line(std::string_view invocation, const ValueOption& option, bool name_option) {
  std::string line(invocation);
  // Appended piece by piece: GCC 12 misreads a literal plus a temporary string as an overlapping
  // copy (-Wrestrict).
  if (name_option) {
    line += ' ';
    line += display_form(option);
  } else {
    line += " [OPTIONS]";
  }
  return line;
}

StyledText help_text(const CommandLine& cli, std::string_view invocation) {
  const OptionRow rows[] = {
      {std::string("-") + cli.config.short_name, "--" + cli.config.long_name,
       "<" + cli.config.value_name + ">", cli.config.help, cli.config.default_value},
      {"-h", "--help", "", "Print help information", ""},
      {"-V", "--version", "", "Print version information", ""},
  };
  // With build_cli's definition the rows are 19, 10 and 13 columns wide, so widest is 19.
  std::size_t widest = 0;
  for (const OptionRow& row : rows) widest = std::max(widest, row.switch_columns());

  StyledText text;
  text.append(shown_name(cli, invocation), TextStyle::kGood);
  text.append(" " + cli.version + "\n");
  text.append(cli.about + "\n\n");
  text.append("USAGE:", TextStyle::kWarning);
  // The usage line in the help always uses the generic "[OPTIONS]" form.
  text.append("\n    " + usage_line(invocation, cli.config, false) + "\n\n");
  text.append("OPTIONS:", TextStyle::kWarning);
  text.append("\n");
  for (const OptionRow& row : rows) {
    text.append("    ");
    text.append(row.short_form, TextStyle::kGood);
    text.append(", ");
    text.append(row.long_form, TextStyle::kGood);
    if (!row.value.empty()) {
      text.append(" ");
      text.append(row.value, TextStyle::kGood);
    }
    // Help texts start 4 columns after the widest switch: the config row gets 4 spaces, help gets
    // 13 and version gets 10.
    text.append(std::string(widest + 4 - row.switch_columns(), ' '));
    text.append(row.help);
    // Only the config row has a default, shown as "[default: /etc/quorvelrc]".
    if (!row.default_value.empty()) text.append(" [default: " + row.default_value + "]");
    text.append("\n");
  }
  return text;
}

StyledText version_text(const CommandLine& cli, std::string_view invocation) {
  StyledText text;
  text.append(shown_name(cli, invocation));
  text.append(" " + cli.version + "\n");
  return text;
}

StyledText error_text(const StyledText& message, std::string_view usage) {
  StyledText text;
  text.append("error:", TextStyle::kError);
  text.append(" ");
  text.append(message);
  // The usage line is unstyled.
  text.append("\n\nUSAGE:\n    ");
  text.append(usage);
  text.append("\n\nFor more information try ");
  text.append("--help", TextStyle::kGood);
  text.append("\n");
  return text;
}

StyledText unexpected_argument_message(std::string_view argument) {
  StyledText text;
  text.append("Found argument '");
  text.append(argument, TextStyle::kWarning);
  text.append("' which wasn't expected, or isn't valid in this context");
  return text;
}

StyledText missing_value_message(const ValueOption& option) {
  StyledText text;
  text.append("The argument '");
  text.append(display_form(option), TextStyle::kWarning);
  text.append("' requires a value but none was supplied");
  return text;
}

StyledText repeated_option_message(const ValueOption& option) {
  StyledText text;
  text.append("The argument '");
  text.append(display_form(option), TextStyle::kWarning);
  text.append("' was provided more than once, but cannot be used multiple times");
  return text;
}

StyledText invalid_utf8_message() {
  StyledText text;
  text.append("Invalid UTF-8 was detected in one or more arguments");
  return text;
}

StyledText invalid_value_message(const ValueOption& option, std::string_view value) {
  StyledText text;
  text.append("Invalid value '");
  text.append(value, TextStyle::kWarning);
  text.append("' for '");
  text.append(display_form(option), TextStyle::kWarning);
  text.append("'");
  return text;
}

StyledText unexpected_value_message(std::string_view value, std::string_view long_form) {
  StyledText text;
  text.append("The value '");
  text.append(value, TextStyle::kWarning);
  text.append("' was provided to '");
  text.append(long_form, TextStyle::kWarning);
  text.append("' but it wasn't expecting any more values");
  return text;
}

StyledText suggestion_hint(std::string_view long_form) {
  StyledText text;
  text.append("\n\n\tDid you mean '");
  text.append(long_form, TextStyle::kGood);
  text.append("'?");
  return text;
}

StyledText dash_hint(std::string_view argument) {
  StyledText text;
  // The argument appears twice, unstyled: once as given and once after "-- ".
  text.append("\n\n\tIf you tried to supply `");
  text.append(argument);
  text.append("` as a value rather than a flag, use `-- ");
  text.append(argument);
  text.append("`");
  return text;
}

}  // namespace quorvel::settings
