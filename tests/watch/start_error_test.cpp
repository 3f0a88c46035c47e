/*
 * Checks the text that start_error_text gives each StartError and the report that restart_report
 * builds from a run outcome. An OS error is written with its errno number, a kind and the system's
 * message; the nul-byte error is written as an InvalidInput text. The last test feeds
 * restart_service a command or unit containing a nul byte and expects the nul-byte failure report,
 * with the nul byte kept inside the quoted command.
 */
#include "watch/start_error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "watch/process_runner.h"
#include "watch/restart.h"

namespace quorvel::watch {
namespace {

TEST(StartError, Texts) {
  struct Case {
    StartError error;
    std::string_view text;
  };
  // Kinds follow errno: ENOENT is NotFound, both EACCES and EPERM are PermissionDenied, ENOMEM is
  // OutOfMemory and the rest are Uncategorized; an unknown code such as 9999 still gets the
  // system's unknown-error message.
  const Case cases[] = {
      {StartError::os(ENOENT),
       "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
      {StartError::os(EACCES),
       "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }"},
      {StartError::os(EPERM),
       "Os { code: 1, kind: PermissionDenied, message: \"Operation not permitted\" }"},
      {StartError::os(ENOEXEC),
       "Os { code: 8, kind: Uncategorized, message: \"Exec format error\" }"},
      {StartError::os(ENOMEM),
       "Os { code: 12, kind: OutOfMemory, message: \"Cannot allocate memory\" }"},
      {StartError::os(EMFILE),
       "Os { code: 24, kind: Uncategorized, message: \"Too many open files\" }"},
      {StartError::os(ECHILD),
       "Os { code: 10, kind: Uncategorized, message: \"No child processes\" }"},
      {StartError::os(9999),
       "Os { code: 9999, kind: Uncategorized, message: \"Unknown error 9999\" }"},
      {StartError::nul_byte(),
       "Error { kind: InvalidInput, message: \"nul byte found in provided data\" }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.code);
    EXPECT_EQ(start_error_text(c.error), c.text);
  }
}

TEST(RestartReport, ByOutcome) {
  const settings::Systemctl systemctl{.command = "restart", .unit = "quorvel"};
  struct Case {
    std::string_view name;
    Result<Finished, StartError> outcome;
    std::string_view report;
  };
  // wait_status is a raw wait status: 3 << 8 is exit code 3, and 9 is death by signal 9 with no
  // exit code. Only 0 succeeds, and its output is left out even when present.
  const Case cases[] = {
      {"exit 0 with output", Finished{0, "noise", "warning\n"},
       "\xF0\x9F\x8C\xBB `systemctl restart quorvel` *was Successful.*"},
      {"exit 3", Finished{3 << 8, "", "Job failed.\n"},
       "\xF0\x9F\x91\xB9 `systemctl restart quorvel` *Failed!*\n"
       "```-- stdout is empty --```\n```Job failed.\n```"},
      {"killed", Finished{9, "half", ""},
       "\xF0\x9F\x91\xB9 `systemctl restart quorvel` *Failed!*\n"
       "```half```\n```-- stderr is empty --```"},
      {"not found", tl::unexpected(StartError::os(ENOENT)),
       "\xF0\x9F\x91\xB9 `systemctl restart quorvel` *Failed!*\n"
       "```Os { code: 2, kind: NotFound, message: \"No such file or directory\" }```"},
      {"nul byte", tl::unexpected(StartError::nul_byte()),
       "\xF0\x9F\x91\xB9 `systemctl restart quorvel` *Failed!*\n"
       "```Error { kind: InvalidInput, message: \"nul byte found in provided data\" }```"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restart_report(systemctl, c.outcome), c.report);
  }
}

TEST(RestartService, NulByteStartsNothing) {
  using namespace std::string_view_literals;
  struct Case {
    settings::Systemctl systemctl;
    std::string_view label;
  };
  // The labels are built with the sv literal so the text is not cut at the nul byte;
  // std::string(c.label) then copies every byte.
  const Case cases[] = {
      {{.command = std::string("re\0start", 8), .unit = "quorvel"},
       "`systemctl re\0start quorvel`"sv},
      {{.command = "restart", .unit = std::string("a\0", 2)}, "`systemctl restart a\0`"sv},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the nul byte, so the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(std::string(c.label)));
    EXPECT_EQ(
        restart_service(c.systemctl),
        "\xF0\x9F\x91\xB9 " + std::string(c.label) +
            " *Failed!*\n"
            "```Error { kind: InvalidInput, message: \"nul byte found in provided data\" }```");
  }
}

}  // namespace
}  // namespace quorvel::watch
