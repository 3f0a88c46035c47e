/*
 * Tests the command-line parse three ways: direct calls to parse_arguments on build_cli(), the
 * helpers colour_wanted and jaro_winkler, and whole runs of the probe program in a child process.
 * A direct parse yields a ParseOutcome holding either the config value or a CommandLineExit whose
 * text, stream and status are compared exactly. Expected texts are built from the constants and
 * small builders below, so changing a message means changing those too. The process tests exec
 * COMMAND_LINE_PROBE with its standard streams on a pseudo-terminal, memory files or a reader-less
 * pipe and check the bytes written and the exit status.
 */
#include "settings/command_line.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "settings/command_line_similarity.h"
#include "settings/command_line_text.h"

namespace quorvel::settings {
namespace {

using namespace std::string_literals;

// The exact plain help for argv[0] "/usr/local/bin/quorvel"; the name on the usage line follows
// argv[0], as InvocationNameInUsageLines shows.
constexpr char kHelp[] =
    "quorvel 1.0.0\n"
    "Appplication to watch MariaDB temporary disk usage.\n"
    "\n"
    "USAGE:\n"
    "    quorvel [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "    -c, --config <FILE>    Custom configuration file. [default: /etc/quorvelrc]\n"
    "    -h, --help             Print help information\n"
    "    -V, --version          Print version information\n";

constexpr char kVersion[] = "quorvel 1.0.0\n";

// The error for the single argument --confg, written out whole.
constexpr char kConfgError[] =
    "error: Found argument '--confg' which wasn't expected, or isn't valid in this context\n"
    "\n"
    "\tDid you mean '--config'?\n"
    "\n"
    "\tIf you tried to supply `--confg` as a value rather than a flag, use `-- --confg`\n"
    "\n"
    "USAGE:\n"
    "    quorvel --config <FILE>\n"
    "\n"
    "For more information try --help\n";

// Pieces as the colour form writes them.
std::string reset(const std::string& text) { return "\x1b[0m" + text + "\x1b[0m"; }
// Green (SGR 32) marks the program name, option names, the placeholder and the suggested option.
std::string good(const std::string& text) { return "\x1b[0m\x1b[32m" + text + "\x1b[0m"; }
// Yellow (SGR 33) marks section headings and the argument or value being complained about.
std::string warn(const std::string& text) { return "\x1b[0m\x1b[33m" + text + "\x1b[0m"; }
// Bold red (SGR 1 and 31) is used only for the "error:" label.
std::string bad(const std::string& text) { return "\x1b[0m\x1b[1m\x1b[31m" + text + "\x1b[0m"; }

// Only the name, headings, option names and placeholder are coloured; every stretch between them
// is wrapped in reset codes, including the padding that aligns the descriptions.
const std::string kColouredHelp =
    good("quorvel") + reset(" 1.0.0\nAppplication to watch MariaDB temporary disk usage.\n\n") +
    warn("USAGE:") + reset("\n    quorvel [OPTIONS]\n\n") + warn("OPTIONS:") + reset("\n    ") +
    good("-c") + reset(", ") + good("--config") + reset(" ") + good("<FILE>") +
    reset("    Custom configuration file. [default: /etc/quorvelrc]\n    ") + good("-h") +
    reset(", ") + good("--help") + reset("             Print help information\n    ") + good("-V") +
    reset(", ") + good("--version") + reset("          Print version information\n");

// The version has no coloured part, yet the coloured form still wraps it in reset codes, so it
// differs from kVersion.
const std::string kColouredVersion = reset("quorvel 1.0.0\n");

// Stripped of escape codes it equals kConfgError; only the first mention of "--confg" is yellow,
// not the ones inside the dash hint.
const std::string kColouredConfgError =
    bad("error:") + reset(" Found argument '") + warn("--confg") +
    reset("' which wasn't expected, or isn't valid in this context\n\n\tDid you mean '") +
    good("--config") +
    reset(
        "'?\n\n\tIf you tried to supply `--confg` as a value rather than a flag, use "
        "`-- --confg`\n\nUSAGE:\n    quorvel --config <FILE>\n\nFor more information try ") +
    good("--help") + reset("\n");

// The process arguments: the program path followed by args.
std::vector<std::string> command(std::initializer_list<std::string> args,
                                 std::string program = "/usr/local/bin/quorvel") {
  // Always holds at least the program path; cases needing a truly empty vector write {} directly.
  std::vector<std::string> all{std::move(program)};
  all.insert(all.end(), args);
  return all;
}

// Uses the default OutputColours{}, which the cases expecting plain text rely on.
ParseOutcome parse(const std::vector<std::string>& args, OutputColours colours = {}) {
  return parse_arguments(build_cli(), args, colours);
}

// A usage error as written without colour.
std::string usage_error(const std::string& message,
                        const std::string& usage = "quorvel [OPTIONS]") {
  // Defaults to the generic usage line; cases where the config option shapes the usage pass
  // config_usage instead.
  return "error: " + message + "\n\nUSAGE:\n    " + usage + "\n\nFor more information try --help\n";
}

std::string unexpected(const std::string& argument) {
  return "Found argument '" + argument + "' which wasn't expected, or isn't valid in this context";
}

// The tests add this hint only for arguments that start with "-"; a plain word such as "extra"
// gets none.
std::string dash_hint_for(const std::string& argument) {
  return "\n\n\tIf you tried to supply `" + argument + "` as a value rather than a flag, use `-- " +
         argument + "`";
}

// Comes before the dash hint, for the long options the tests expect to be suggested.
std::string did_you_mean(const std::string& long_form) {
  return "\n\n\tDid you mean '" + long_form + "'?";
}

const std::string kMissingValue =
    "The argument '--config <FILE>' requires a value but none was supplied";
const std::string kRepeated =
    "The argument '--config <FILE>' was provided more than once, but cannot be used multiple times";
const std::string kInvalidUtf8 = "Invalid UTF-8 was detected in one or more arguments";
// Stands wherever an argument held bytes that are not UTF-8: "-\xff" is reported as "-" followed
// by these bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

// Escapes non-printable bytes so SCOPED_TRACE shows which arguments a failing case used.
std::string printable(const std::vector<std::string>& args) { return testing::PrintToString(args); }

// Every accepted spelling of the option, its default when absent, and the value edge cases all end
// in the config string.
TEST(CommandLineParse, EveryFormGivesTheConfigValue) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
  };
  // A short option strips one "=" before its attached value, so "-c==" gives "=" and "-c=" gives
  // an empty value.
  const Case cases[] = {
      {command({}), "/etc/quorvelrc"},
      {command({"-c", "a.toml"}), "a.toml"},
      {command({"-ca.toml"}), "a.toml"},
      {command({"-c=a.toml"}), "a.toml"},
      {command({"--config", "a.toml"}), "a.toml"},
      {command({"--config=a.toml"}), "a.toml"},
      // Attached values may be empty or begin with "-"; only the first "=" separates.
      {command({"--config="}), ""},
      {command({"--config=-x"}), "-x"},
      {command({"--config=a=b"}), "a=b"},
      {command({"-c="}), ""},
      {command({"-c=="}), "="},
      {command({"-c-x"}), "-x"},
      // A lone "-" and an empty text are values; "--" ends the options.
      {command({"-c", "-"}), "-"},
      {command({"--config", "-"}), "-"},
      {command({"-c", ""}), ""},
      {command({"--"}), "/etc/quorvelrc"},
      {command({"-c", "a", "--"}), "a"},
      {command({"-c", "my settings.toml"}), "my settings.toml"},
      {command({"-c", "r\xC3\xA9glages"}), "r\xC3\xA9glages"},
      // No arguments at all, not even the program path.
      {{}, "/etc/quorvelrc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.args));
    const ParseOutcome outcome = parse(c.args);
    // ASSERT ends the whole test at the first case that exits instead, so std::get below never
    // sees the wrong alternative.
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_EQ(std::get<std::string>(outcome), c.config);
  }
}

// Help and version end the parse on standard output with status 0 as soon as they are met, even
// after an option awaiting its value or before bad arguments and bytes.
TEST(CommandLineParse, HelpAndVersionActAtOnce) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  // In "-c --help" the help is acted on rather than taken as the value, and "-hx" and "-h=x" still
  // mean help, so what follows the letter is ignored.
  const Case cases[] = {
      {command({"-h"}), kHelp},
      {command({"--help"}), kHelp},
      {command({"-c", "--help"}), kHelp},
      // Acted on before the final checks: the repeated option is never reported.
      {command({"-c", "a", "-c", "b", "--help"}), kHelp},
      {command({"--help", "--bogus"}), kHelp},
      {command({"-c", "\xff", "-h"}), kHelp},
      {command({"-h", "\xff"}), kHelp},
      {command({"-hx"}), kHelp},
      {command({"-h=x"}), kHelp},
      {command({"-V"}), kVersion},
      {command({"--version"}), kVersion},
      {command({"--version", "-c"}), kVersion},
      {command({"-c", "a", "-V", "extra"}), kVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.args));
    const ParseOutcome outcome = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(outcome));
    const auto& exit = std::get<CommandLineExit>(outcome);
    EXPECT_EQ(exit.text, c.text);
    EXPECT_EQ(exit.stream, OutputStream::kStandardOutput);
    EXPECT_EQ(exit.status, 0);
  }
}

// Usage errors go to standard error with status 2; the first offending argument decides the
// message, and later arguments are never examined.
TEST(CommandLineParse, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // Used as the usage line when "--config" is suggested, or when the config option was met before
  // an unexpected long option or a value given to help or version.
  const std::string config_usage = "quorvel --config <FILE>";
  // Only the first bad letter of a cluster is reported ("-xyz" gives "-x"), and a long option is
  // named without its "=value".
  const Case cases[] = {
      {command({"--confg"}), kConfgError},
      {command({"--verbose"}), usage_error(unexpected("--verbose") + did_you_mean("--version") +
                                           dash_hint_for("--verbose"))},
      {command({"--hlep"}),
       usage_error(unexpected("--hlep") + did_you_mean("--help") + dash_hint_for("--hlep"))},
      // Letter case counts: not accepted, but close enough to suggest.
      {command({"--Config"}),
       usage_error(unexpected("--Config") + did_you_mean("--config") + dash_hint_for("--Config"),
                   config_usage)},
      {command({"--cfg"}), usage_error(unexpected("--cfg") + dash_hint_for("--cfg"))},
      {command({"--bogus=1"}), usage_error(unexpected("--bogus") + dash_hint_for("--bogus"))},
      {command({"--=x"}), usage_error(unexpected("--") + dash_hint_for("--"))},
      {command({"-x"}), usage_error(unexpected("-x") + dash_hint_for("-x"))},
      {command({"-xyz"}), usage_error(unexpected("-x") + dash_hint_for("-x"))},
      {command({"-\xC3\xA9"
                "a"}),
       usage_error(unexpected("-\xC3\xA9") + dash_hint_for("-\xC3\xA9"))},
      {command({"-\xff"}),
       usage_error(unexpected("-" + kReplacement) + dash_hint_for("-" + kReplacement))},
      {command({"-"}), usage_error(unexpected("-") + dash_hint_for("-"))},
      {command({"extra"}), usage_error(unexpected("extra"))},
      {command({""}), usage_error(unexpected(""))},
      {command({"ex\xfftra"}), usage_error(unexpected("ex" + kReplacement + "tra"))},
      {command({"-c", "a", "b"}), usage_error(unexpected("b"))},
      {command({"--", "x"}), usage_error(unexpected("x"))},
      {command({"--", "-c"}), usage_error(unexpected("-c") + dash_hint_for("-c"))},
      {command({"-c", "-x"}), usage_error(unexpected("-x") + dash_hint_for("-x"))},
      // Met first, so reported before the help is acted on.
      {command({"--bogus", "--help"}),
       usage_error(unexpected("--bogus") + dash_hint_for("--bogus"))},
      // Arguments after the unexpected one are never looked at, valid UTF-8 or not.
      {command({"--bogus", "\xff"}), usage_error(unexpected("--bogus") + dash_hint_for("--bogus"))},
      {command({"--\xffzz"}), usage_error(unexpected("--" + kReplacement + "zz") +
                                          dash_hint_for("--" + kReplacement + "zz"))},
      // The usage line names `config` once when it was met before a long option.
      {command({"-c", "a", "--confg"}),
       usage_error(unexpected("--confg") + did_you_mean("--config") + dash_hint_for("--confg"),
                   config_usage)},
      {command({"-c", "a", "--bogus"}),
       usage_error(unexpected("--bogus") + dash_hint_for("--bogus"), config_usage)},
      {command({"-c", "a", "-x"}), usage_error(unexpected("-x") + dash_hint_for("-x"))},
      {command({"-c", "a", "extra"}), usage_error(unexpected("extra"))},
      // Values attached to help and version.
      {command({"--help=x"}),
       usage_error(
           "The value 'x' was provided to '--help' but it wasn't expecting any more values")},
      {command({"--version="}),
       usage_error("The value '' was provided to '--version' but it wasn't expecting any more "
                   "values")},
      {command({"--help=\xff"}), usage_error("The value '" + kReplacement +
                                             "' was provided to '--help' but it wasn't expecting "
                                             "any more values")},
      {command({"-c", "a", "--version=x"}),
       usage_error("The value 'x' was provided to '--version' but it wasn't expecting any more "
                   "values",
                   config_usage)},
      // Final checks, in order: missing value, UTF-8, repetition.
      {command({"-c"}), usage_error(kMissingValue)},
      {command({"--config"}), usage_error(kMissingValue)},
      {command({"-c", "a", "-c"}), usage_error(kMissingValue)},
      {command({"-c", "--"}), usage_error(kMissingValue)},
      {command({"-c", "\xff", "-c"}), usage_error(kMissingValue)},
      {command({"-c", "\xff"}), usage_error(kInvalidUtf8)},
      {command({"-c\xff"}), usage_error(kInvalidUtf8)},
      {command({"--config=a\xff"
                "b"}),
       usage_error(kInvalidUtf8)},
      {command({"-c", "\xC3\xA9", "-c", "\xC3"}), usage_error(kInvalidUtf8)},
      {command({"-c", "a", "-c", "b"}), usage_error(kRepeated)},
      {command({"--config=a", "-cb"}), usage_error(kRepeated)},
      {command({"-c", "-c", "a"}), usage_error(kRepeated)},
      {command({"-c", "a", "--config", "a"}), usage_error(kRepeated)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.args));
    const ParseOutcome outcome = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(outcome));
    const auto& exit = std::get<CommandLineExit>(outcome);
    EXPECT_EQ(exit.text, c.text);
    EXPECT_EQ(exit.stream, OutputStream::kStandardError);
    EXPECT_EQ(exit.status, 2);
  }
}

// Colour applies only when the stream that carries the text is marked coloured: help and version
// follow standard output, errors follow standard error, so the other stream's setting has no
// effect.
TEST(CommandLineParse, ColourFollowsTheStreamWrittenTo) {
  struct Case {
    std::vector<std::string> args;
    OutputColours colours;
    std::string text;
  };
  const Case cases[] = {
      {command({"--help"}), {.standard_output = true, .standard_error = false}, kColouredHelp},
      {command({"--help"}), {.standard_output = false, .standard_error = true}, kHelp},
      {command({"-V"}), {.standard_output = true, .standard_error = false}, kColouredVersion},
      {command({"--confg"}),
       {.standard_output = false, .standard_error = true},
       kColouredConfgError},
      {command({"--confg"}), {.standard_output = true, .standard_error = false}, kConfgError},
      {command({"-c"}),
       {.standard_output = false, .standard_error = true},
       bad("error:") + reset(" The argument '") + warn("--config <FILE>") +
           reset("' requires a value but none was supplied\n\nUSAGE:\n    quorvel [OPTIONS]\n\n"
                 "For more information try ") +
           good("--help") + reset("\n")},
      {command({"--help=v"}),
       {.standard_output = false, .standard_error = true},
       bad("error:") + reset(" The value '") + warn("v") + reset("' was provided to '") +
           warn("--help") +
           reset("' but it wasn't expecting any more values\n\nUSAGE:\n    quorvel [OPTIONS]\n\n"
                 "For more information try ") +
           good("--help") + reset("\n")},
      // An empty argument is still a piece of its own.
      {command({""}),
       {.standard_output = false, .standard_error = true},
       bad("error:") + reset(" Found argument '") + warn("") +
           reset("' which wasn't expected, or isn't valid in this context\n\nUSAGE:\n    quorvel "
                 "[OPTIONS]\n\nFor more information try ") +
           good("--help") + reset("\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.args));
    const ParseOutcome outcome = parse(c.args, c.colours);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(outcome));
    EXPECT_EQ(std::get<CommandLineExit>(outcome).text, c.text);
  }
}

// Colour needs a terminal, a TERM that is set and not "dumb" (an empty TERM still counts), and no
// NO_COLOR; NO_COLOR set, even to "" or "0", turns it off.
TEST(CommandLineParse, ColourNeedsTerminalAndEnvironment) {
  struct Case {
    bool terminal;
    const char* term;
    const char* no_color;
    bool colour;
  };
  const Case cases[] = {
      {true, "xterm-256color", nullptr, true},
      {true, "", nullptr, true},
      {false, "xterm-256color", nullptr, false},
      {true, nullptr, nullptr, false},
      {true, "dumb", nullptr, false},
      {true, "xterm", "", false},
      {true, "xterm", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.terminal << " TERM=" << (c.term ? c.term : "(unset)")
                                    << " NO_COLOR=" << (c.no_color ? c.no_color : "(unset)"));
    EXPECT_EQ(colour_wanted(c.terminal, c.term, c.no_color), c.colour);
  }
}

// The first line keeps the default name except in the one case whose last path component has a
// space, shown there with a hyphen. The usage line takes the last component, ignoring a trailing
// slash, and falls back to the default when that component is empty, "..", or not UTF-8; bytes
// that are not UTF-8 in a directory do not matter.
TEST(CommandLineParse, InvocationNameInUsageLines) {
  struct Case {
    std::string program;
    std::string first_line;  // of the help and the version line
    std::string usage;
  };
  const Case cases[] = {
      {"/usr/local/bin/quorvel", "quorvel 1.0.0", "quorvel [OPTIONS]"},
      {"quorvel", "quorvel 1.0.0", "quorvel [OPTIONS]"},
      {"/usr/local/bin/diskcheck", "quorvel 1.0.0", "diskcheck [OPTIONS]"},
      {"./diskcheck", "quorvel 1.0.0", "diskcheck [OPTIONS]"},
      {"/opt/disk tools/disk check", "disk-check 1.0.0", "disk check [OPTIONS]"},
      {"/opt/disk tools/diskcheck", "quorvel 1.0.0", "diskcheck [OPTIONS]"},
      {"/opt/bin/disk\xff"
       "check",
       "quorvel 1.0.0", "quorvel [OPTIONS]"},
      {"/opt/b\xffn/diskcheck", "quorvel 1.0.0", "diskcheck [OPTIONS]"},
      {"", "quorvel 1.0.0", "quorvel [OPTIONS]"},
      {"/", "quorvel 1.0.0", "quorvel [OPTIONS]"},
      {"/opt/bin/diskcheck/", "quorvel 1.0.0", "diskcheck [OPTIONS]"},
      {"/opt/bin/..", "quorvel 1.0.0", "quorvel [OPTIONS]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.program));
    // std::get throws if --help did not produce an exit, which gtest reports as a failure of this
    // test.
    const std::string help = std::get<CommandLineExit>(parse(command({"--help"}, c.program))).text;
    EXPECT_EQ(help.substr(0, help.find('\n')), c.first_line);
    // Searching for the block with its surrounding lines pins the usage line to its own place in
    // the help.
    EXPECT_NE(help.find("\nUSAGE:\n    " + c.usage + "\n\nOPTIONS:\n"), std::string::npos) << help;
    EXPECT_EQ(std::get<CommandLineExit>(parse(command({"-V"}, c.program))).text,
              c.first_line + "\n");
    // The missing-value error shows the same usage line as the help.
    EXPECT_EQ(std::get<CommandLineExit>(parse(command({"-c"}, c.program))).text,
              usage_error(kMissingValue, c.usage));
  }
}

// A validator set on the option is also applied to the default value, so an absent option can
// still end in a usage error.
TEST(CommandLineParse, RejectedValueEndsWithUsageError) {
  CommandLine cli = build_cli();
  // Rejects only the default path; any other value passes.
  cli.config.validator = [](std::string_view value) { return value != "/etc/quorvelrc"; };
  const std::vector<std::string> absent = command({});
  const ParseOutcome outcome = parse_arguments(cli, absent, {});
  ASSERT_TRUE(std::holds_alternative<CommandLineExit>(outcome));
  EXPECT_EQ(std::get<CommandLineExit>(outcome).text,
            usage_error("Invalid value '/etc/quorvelrc' for '--config <FILE>'"));
  const std::vector<std::string> given = command({"-c", "b"});
  EXPECT_EQ(std::get<std::string>(parse_arguments(cli, given, {})), "b");
}

// For "confg"/"config" all 5 letters match with no transpositions, so Jaro = (5/5 + 5/6 + 5/5) / 3
// = 0.9444; the 4-letter common prefix adds 4 × 0.1 × (1 − 0.9444) = 0.0222, giving 0.9667.
TEST(CommandLineSimilarity, JaroWinklerValues) {
  struct Case {
    std::string typed;
    std::string name;
    double similarity;
  };
  // In "abc"/"bac" the match window is 3/2 − 1 = 0, so only "c" matches and Jaro = (1/3 + 1/3 + 1)
  // / 3 = 0.5556.
  const Case cases[] = {
      {"confg", "config", 0.9667},
      {"verbose", "version", 0.82},
      {"cfg", "config", 0.7},
      {"hlep", "help", 0.925},
      {"Config", "config", 0.8889},
      {"abc", "bac", 0.5556},
      {"", "", 1.0},
      {"a", "a", 1.0},
      {"a", "b", 0.0},
      {"", "help", 0.0},
      {"config", "config", 1.0},
      // The prefix has no length limit; the sum is capped at 1.
      {"abcdefghijkl", "abcdefghijklm", 1.0},
      // Counted in characters: each of these is one character.
      {"\xC3\xA9", "\xC3\xA9", 1.0},
      {"\xC3\xA9", "\xC3\xA8", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed + " / " + c.name);
    // The tolerance is half the last place of the four-decimal expected values.
    EXPECT_NEAR(jaro_winkler(c.typed, c.name), c.similarity, 0.00005);
    // The prefix bonus can push the raw sum past 1, e.g. 0.9744 + 12 × 0.1 × 0.0256 ≈ 1.005 for
    // the 12-letter case, so the cap is checked directly.
    EXPECT_LE(jaro_winkler(c.typed, c.name), 1.0);
  }
}

// ---- The parse in a real process, under a real pseudo-terminal ----

enum class Sink { kTerminal, kFile, kClosedPipe };

struct ChildRun {
  std::string terminal;  // bytes written to the pseudo-terminal
  std::string out;       // standard output when it went to a file
  std::string err;       // standard error when it went to a file
  int status = -1;       // exit status, -1 when the child did not exit normally
};

// pread from offset 0 ignores the file position that the child's writes moved through the shared
// descriptor, so the whole content is read; it stops at end of file or on error.
std::string read_whole(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

// Runs the probe with exactly the given arguments (the first is its argv[0]) and environment.
ChildRun run_probe(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   Sink out, Sink err) {
  // Returns with status -1 and a recorded failure if any setup step fails.
  ChildRun run;
  int master_fd = -1, slave_fd = -1;
  // The child's standard input is always the terminal side, so a terminal exists for every run
  // even when both outputs go elsewhere.
  if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << errno;
    return run;
  }
  UniqueFd master(master_fd), slave(slave_fd);
  termios mode{};
  ::tcgetattr(slave.get(), &mode);
  // Without this the terminal turns each "\n" into "\r\n", and the captured bytes would not equal
  // the expected texts.
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // keep line feeds as written
  ::tcsetattr(slave.get(), TCSANOW, &mode);

  // The memory files reach the child through dup2, which clears close-on-exec on the new
  // descriptor, so only the copies on standard output and error survive the exec.
  UniqueFd out_file(::memfd_create("stdout", MFD_CLOEXEC));
  UniqueFd err_file(::memfd_create("stderr", MFD_CLOEXEC));
  int pipe_fds[2];
  if (!out_file || !err_file || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "memfd_create or pipe2: " << errno;
    return run;
  }
  UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  // With no reader, each write by the probe fails with EPIPE; the probe ignores SIGPIPE, so it
  // still reaches its normal exit.
  pipe_read.reset();  // nobody reads: writes to the pipe fail

  // Maps a sink to the descriptor that the child duplicates onto its stream.
  auto target = [&](Sink sink, const UniqueFd& file) {
    switch (sink) {
      case Sink::kTerminal:
        return slave.get();
      case Sink::kFile:
        return file.get();
      case Sink::kClosedPipe:
        break;
    }
    return pipe_write.get();
  };
  const int out_fd = target(out, out_file);
  const int err_fd = target(err, err_file);

  // Built before fork so the child only calls dup2, close, execve and _exit; the strings in args
  // and env outlive the exec.
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << errno;
    return run;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::dup2(slave.get(), STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::close(master.get());
    ::execve(COMMAND_LINE_PROBE, argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent must drop its own terminal side, otherwise reading the master never reports the
  // child's end; the pipe's write end is dropped so only the child holds it.
  slave.reset();
  pipe_write.reset();

  // Read until every copy of the terminal's other side is closed, within a bounded time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Collects terminal output until the read fails or the deadline passes; the child is killed on
  // timeout so waitpid below returns.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the probe did not finish";
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd entry{master.get(), POLLIN, 0};
    // An interrupted poll simply goes on to the read; any other poll error ends the collection.
    if (::poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buffer[4096];
    const ssize_t n = ::read(master.get(), buffer, sizeof buffer);
    if (n > 0) {
      run.terminal.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;  // EIO: the child and its copies are gone
    }
  }
  // Retried on EINTR; a child ended by a signal, as after SIGKILL, leaves run.status at -1.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  // Read after the child has exited, so the memory files hold everything it wrote.
  run.out = read_whole(out_file.get());
  run.err = read_whole(err_file.get());
  return run;
}

// Checks where each text lands, whether it is coloured, and the exit status, in a real process:
// colour appears only on the terminal and only with a suitable TERM and no NO_COLOR.
TEST(CommandLineProcess, StreamsColoursAndStatuses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    Sink out, err;
    std::string terminal, out_text, err_text;
    int status;
  };
  // Supplied as the whole environment, since run_probe passes only the listed variables.
  const std::string kTerm = "TERM=xterm-256color";
  // In the "link named diskcheck" case, 21 is the length of "    quorvel [OPTIONS]" (4 + 7 + 1 +
  // 9), so only the usage line is swapped.
  const Case cases[] = {
      {"help on a terminal",
       command({"--help"}),
       {kTerm},
       Sink::kTerminal,
       Sink::kTerminal,
       kColouredHelp,
       "",
       "",
       0},
      {"version on a terminal",
       command({"-V"}),
       {kTerm},
       Sink::kTerminal,
       Sink::kTerminal,
       kColouredVersion,
       "",
       "",
       0},
      {"TERM=dumb",
       command({"--help"}),
       {"TERM=dumb"},
       Sink::kTerminal,
       Sink::kTerminal,
       kHelp,
       "",
       "",
       0},
      {"TERM unset", command({"--help"}), {}, Sink::kTerminal, Sink::kTerminal, kHelp, "", "", 0},
      {"NO_COLOR empty",
       command({"--help"}),
       {kTerm, "NO_COLOR="},
       Sink::kTerminal,
       Sink::kTerminal,
       kHelp,
       "",
       "",
       0},
      {"help redirected to a file",
       command({"--help"}),
       {kTerm},
       Sink::kFile,
       Sink::kTerminal,
       "",
       kHelp,
       "",
       0},
      {"error on a terminal",
       command({"--confg"}),
       {kTerm},
       Sink::kFile,
       Sink::kTerminal,
       kColouredConfgError,
       "",
       "",
       2},
      {"error redirected to a file",
       command({"--confg"}),
       {kTerm},
       Sink::kTerminal,
       Sink::kFile,
       "",
       "",
       kConfgError,
       2},
      {"error with NO_COLOR",
       command({"--confg"}),
       {kTerm, "NO_COLOR=1"},
       Sink::kFile,
       Sink::kTerminal,
       kConfgError,
       "",
       "",
       2},
      {"value that is not UTF-8",
       command({"-c", "\xff"}),
       {},
       Sink::kFile,
       Sink::kFile,
       "",
       "",
       usage_error(kInvalidUtf8),
       2},
      {"repeated option",
       command({"-c", "a", "-c", "b"}),
       {},
       Sink::kFile,
       Sink::kFile,
       "",
       "",
       usage_error(kRepeated),
       2},
      {"value returned",
       command({"-c", "a.toml"}),
       {kTerm},
       Sink::kFile,
       Sink::kFile,
       "",
       "config=a.toml\n",
       "",
       0},
      {"default returned",
       command({}),
       {kTerm},
       Sink::kFile,
       Sink::kFile,
       "",
       "config=/etc/quorvelrc\n",
       "",
       0},
      {"link named diskcheck",
       command({"--help"}, "diskcheck"),
       {},
       Sink::kFile,
       Sink::kFile,
       "",
       std::string(kHelp).replace(std::string(kHelp).find("    quorvel [OPTIONS]"), 21,
                                  "    diskcheck [OPTIONS]"),
       "",
       0},
      {"empty program path",
       command({"--bogus"}, ""),
       {},
       Sink::kFile,
       Sink::kFile,
       "",
       "",
       usage_error(unexpected("--bogus") + dash_hint_for("--bogus")),
       2},
      {"program path not UTF-8",
       command({"-c"}, "/tmp/\xff\xfe"),
       {},
       Sink::kFile,
       Sink::kFile,
       "",
       "",
       usage_error(kMissingValue),
       2},
      // A failed write changes nothing about the exit.
      {"help into a closed pipe",
       command({"--help"}),
       {kTerm},
       Sink::kClosedPipe,
       Sink::kTerminal,
       "",
       "",
       "",
       0},
      {"error into a closed pipe",
       command({"-x"}),
       {kTerm},
       Sink::kTerminal,
       Sink::kClosedPipe,
       "",
       "",
       "",
       2},
  };
  // An empty expected buffer also proves nothing was written to that sink, for example no stray
  // error on the terminal during help.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = run_probe(c.args, c.env, c.out, c.err);
    EXPECT_EQ(run.terminal, c.terminal);
    EXPECT_EQ(run.out, c.out_text);
    EXPECT_EQ(run.err, c.err_text);
    EXPECT_EQ(run.status, c.status);
  }
}

}  // namespace
}  // namespace quorvel::settings
