#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "settings/settings.h"
#include "watch/process_runner.h"
#include "watch/start_error.h"

namespace quorvel::watch {

// The program that performs the restart. Always this path: PATH is never searched for it.
inline constexpr std::string_view kSystemctlPath = "/usr/bin/systemctl";

// Runs "/usr/bin/systemctl <command> <unit>" (an empty unit is passed as an empty argument),
// waits for it, and returns the report text for the chat:
//   - success_report when it ended with wait status 0 (its output is not shown);
//   - failure_report with both captured streams for any other wait status (non-zero exit or a
//     signal);
//   - start_error_report with start_error_text when it could not be started or waited for,
//     including a NUL byte in command or unit (then nothing is opened or started).
// Never fails otherwise; blocks until the child has ended, with no time limit.
[[nodiscard]] std::string restart_service(const settings::Systemctl& systemctl);

// The report for one outcome of the restart, as restart_service composes it.
[[nodiscard]] std::string restart_report(const settings::Systemctl& systemctl,
                                         const Result<Finished, StartError>& outcome);

}  // namespace quorvel::watch
