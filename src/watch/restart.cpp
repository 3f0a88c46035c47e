/*
 * Runs systemctl with the configured command and unit, then turns the run's outcome into one of
 * three report texts.
 */
#include "watch/restart.h"

#include "watch/messages.h"

namespace quorvel::watch {

std::string restart_report(const settings::Systemctl& systemctl,
                           const Result<Finished, StartError>& outcome) {
  if (!outcome) return start_error_report(systemctl, start_error_text(outcome.error()));
  // Only wait status 0 counts as success; a non-zero exit and a death by signal both reach
  // failure_report.
  if (outcome->wait_status == 0) return success_report(systemctl);
  return failure_report(systemctl, outcome->out, outcome->err);
}

std::string restart_service(const settings::Systemctl& systemctl) {
  const std::string args[] = {systemctl.command, systemctl.unit};
  return restart_report(systemctl, run_captured(kSystemctlPath, args));
}

}  // namespace quorvel::watch
