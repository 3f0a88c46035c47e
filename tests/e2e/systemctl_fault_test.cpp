// End-to-end checks of the binary against a systemctl that misbehaves: a hundred megabytes of
// output, a stream closed long before the end, grandchildren that outlive it with and without
// its pipes. The run always ends with status 0 and one report after the restart notice.

#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.h"
#include "support/byte_stream.h"
#include "support/temp_dir.h"

namespace quorvel::e2e {
namespace {

using test_support::digest_of;
using test_support::StreamKind;

constexpr std::uint64_t k100MB = 100'000'000;
// Far below the 35 seconds that a run waiting for a 20-second grandchild and then a
// 30-second delivery limit could take; far above what any of these runs needs.
constexpr std::uint64_t kPromptMs = 15'000;
// Moving 100 MB through the pipes, the report and the stand-in takes about a second alone but
// several times that on a loaded machine; this bound only tells a hang from slowness.
constexpr std::uint64_t kBulkMs = 90'000;

const std::string kFailed = kOgre + " `systemctl restart mariadb` *Failed!*\n";
const std::string kSucceeded = kSunflower + " `systemctl restart mariadb` *was Successful.*";

// Runs one check below the threshold with script as /usr/bin/systemctl. The script finds the
// folder `data` (the test's own, outside the scenario's work folder) in $QUORVEL_FAULT_DATA.
class SystemctlFault : public EndToEnd {
 protected:
  Outcome run_with(const std::string& script, WorkFiles files = {}) {
    files.emplace_back("systemctl.sh", "#!/bin/bash\n" + script);
    return run(settings_file("available + 1"),
               "RUN_ENV='QUORVEL_FAULT_DATA=" + data_.path() + "'\n", "", files);
  }

  // Checks the run's status and speed and that the report followed the notice; returns the
  // report's request body ("" when there is none).
  std::string report_body(const Outcome& o, std::uint64_t bound_ms = kPromptMs) {
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_LT(o.elapsed_ms, bound_ms);
    EXPECT_EQ(o.requests.size(), 2u);
    if (o.requests.size() != 2) return "";
    EXPECT_EQ(o.requests[0].body, body_for(alert_for(o.available) + " Restarting service..."));
    return o.requests[1].body;
  }

  TempDir data_;
};

TEST_F(SystemctlFault, HundredMegabytesOfOutputGoWholeIntoTheReport) {
  std::string text;
  test_support::append_stream(text, StreamKind::kText, 1, 0, k100MB);
  write_file(data_.file("out"), text);
  const Outcome o = run_with("cat \"$QUORVEL_FAULT_DATA/out\"\necho 'Job failed.' >&2\nexit 1\n");
  const std::string body = report_body(o, kBulkMs);
  const std::string expected = body_for(kFailed + "```" + text + "```\n```Job failed.\n```");
  EXPECT_TRUE(body == expected) << digest_of(body) << ", expected " << digest_of(expected);
}

TEST_F(SystemctlFault, OneStreamClosedLongBeforeTheEnd) {
  struct Case {
    const char* name;
    std::string script;
    std::string report;
  };
  const Case cases[] = {
      {"stdout closed",
       "echo 'Stopping mariadb'\nexec 1>&-\n"
       "for i in 1 2 3 4 5; do echo \"waiting $i\" >&2; sleep 0.1; done\nexit 2\n",
       kFailed + "```Stopping mariadb\n```\n```waiting 1\nwaiting 2\nwaiting 3\nwaiting 4\n"
                 "waiting 5\n```"},
      {"stderr closed",
       "echo 'Warning: unit changed' >&2\nexec 2>&-\n"
       "for i in 1 2 3 4 5; do echo \"waiting $i\"; sleep 0.1; done\nexit 3\n",
       kFailed + "```waiting 1\nwaiting 2\nwaiting 3\nwaiting 4\nwaiting 5\n```\n"
                 "```Warning: unit changed\n```"},
      {"both closed, then a clean exit", "exec 1>&- 2>&-\nsleep 0.5\nexit 0\n", kSucceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run_with(c.script);
    EXPECT_EQ(report_body(o), body_for(c.report));
  }
}

TEST_F(SystemctlFault, GrandchildWithoutThePipesIsNotWaitedFor) {
  const Outcome o = run_with(
      "sleep 20 </dev/null >/dev/null 2>&1 &\n"
      "echo $! > \"$QUORVEL_FAULT_DATA/grandchild\"\n"
      "echo 'Started mariadb.'\nexit 0\n");
  EXPECT_EQ(report_body(o), body_for(kSucceeded));
  const std::string pid_text = read_file(data_.file("grandchild"));
  ASSERT_FALSE(pid_text.empty());
  const pid_t grandchild = std::stoi(pid_text);
  ASSERT_GT(grandchild, 1);
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild should still be sleeping";
  ::kill(grandchild, SIGKILL);
}

// A grandchild that keeps the pipes: the capture has no time limit, so the run waits until it
// lets go, and what it wrote after the child's exit is in the report.
TEST_F(SystemctlFault, GrandchildHoldingThePipesIsWaitedFor) {
  const Outcome o = run_with("(sleep 1; echo 'late') &\necho 'early'\nexit 4\n");
  EXPECT_EQ(report_body(o), body_for(kFailed + "```early\nlate\n```\n```-- stderr is empty --```"));
  EXPECT_GE(o.elapsed_ms, 1000u);
}

// A parent that ignores SIGCHLD passes that on to the binary. Unless the binary takes the
// default back, the kernel reaps systemctl by itself and every restart reads as "No child
// processes", its exit status and output lost.
TEST_F(SystemctlFault, StartedWithSigchldIgnoredStillReportsTheOutcome) {
  const WorkFiles ignore_sigchld = {{"pre_run.sh", "trap '' CHLD\n"}};
  struct Case {
    const char* script;
    std::string report;
  };
  const Case cases[] = {
      {"echo 'Restarted.'\nexit 0\n", kSucceeded},
      {"echo 'Job failed.' >&2\nexit 1\n",
       kFailed + "```-- stdout is empty --```\n```Job failed.\n```"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const Outcome o = run_with(c.script, ignore_sigchld);
    EXPECT_EQ(report_body(o), body_for(c.report));
  }
}

}  // namespace
}  // namespace quorvel::e2e
