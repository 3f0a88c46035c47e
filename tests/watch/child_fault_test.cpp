// The restart's child misbehaving: output far beyond a pipe's size on one stream or both, a
// stream closed long before the child ends, and grandchildren that outlive the child with or
// without the pipes. Each case checks the report, that the run comes back, and that it leaves
// no descriptor and no child behind.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/byte_stream.h"
#include "test_support.h"
#include "watch/process_runner.h"
#include "watch/restart.h"

namespace quorvel::watch {
namespace {

using test_support::digest_of;
using test_support::stream_digest;
using test_support::StreamKind;
using testing_support::kChild;

constexpr std::uint64_t k100MB = 100'000'000;
// Far beyond any of these runs, even under a sanitizer; only a run that hangs exceeds it.
constexpr auto kHangBound = std::chrono::seconds(60);

const std::string kFailed = "\xF0\x9F\x91\xB9 ";
const std::string kSuccess = "\xF0\x9F\x8C\xBB ";

using testing_support::Path;

// The peak resident set size of this process since the last reset, in KiB; nullopt where the
// kernel cannot reset it (/proc/self/clear_refs, Linux 4.0 and later).
class PeakRss {
 public:
  PeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    available_ = clear.good();
  }
  std::optional<std::uint64_t> kib() const {
    if (!available_) return std::nullopt;
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
      if (word == "VmHWM:") {
        std::uint64_t value = 0;
        if (status >> value) return value;
      }
    }
    return std::nullopt;
  }

 private:
  bool available_ = false;
};

std::uint64_t current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string word;
  std::uint64_t value = 0;
  while (status >> word) {
    if (word == "VmRSS:" && status >> value) return value;
  }
  return 0;
}

struct ChildRun {
  Result<Finished, StartError> outcome;
  std::chrono::steady_clock::duration elapsed;
};

class ChildFaultTest : public testing_support::ChildRunTest {
 protected:
  ChildRun run_child(const std::string& script) {
    const std::vector<std::string> args = {script, "quorvel"};
    const auto started = std::chrono::steady_clock::now();
    ChildRun run{run_captured(kChild, args, run_options()), {}};
    run.elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_LT(run.elapsed, kHangBound);
    return run;
  }
};

// The report that restart_service composes for this outcome of "systemctl <script> quorvel".
std::string report_for(const std::string& script, const Result<Finished, StartError>& outcome) {
  return restart_report(settings::Systemctl{script, "quorvel"}, outcome);
}

std::string failure_head(const std::string& script) {
  return kFailed + "`systemctl " + script + " quorvel` *Failed!*\n";
}

// Whether report is the failure report of script showing out and err, compared piece by piece
// so that no copy of a hundred megabytes is made.
bool is_failure_report(std::string_view report, const std::string& script, std::string_view out,
                       std::string_view err) {
  const std::string head = failure_head(script);
  for (const std::string_view part : {std::string_view(head), std::string_view("```"), out,
                                      std::string_view("```\n```"), err, std::string_view("```")}) {
    if (!report.starts_with(part)) return false;
    report.remove_prefix(part.size());
  }
  return report.empty();
}

TEST_P(ChildFaultTest, HundredMegabytesArriveWholeAndInOrder) {
  struct Case {
    std::string script;
    int exit_code;
    std::optional<StreamKind> out;  // the stream expected on each descriptor, if any
    std::optional<StreamKind> err;
  };
  const std::string n = std::to_string(k100MB);
  const Case cases[] = {
      {"text1=" + n, 0, StreamKind::kText, {}},
      {"noise2=" + n + ";exit=1", 1, {}, StreamKind::kNoise},
      // One writer that blocks on each full pipe in turn: a reader that drained one stream to
      // its end before the other would never return.
      {"noiseboth=" + n + ";exit=2", 2, StreamKind::kNoise, StreamKind::kNoise},
      {"textboth=" + n, 0, StreamKind::kText, StreamKind::kText},
      {"textboth=" + n + ";exit=9", 9, StreamKind::kText, StreamKind::kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::uint64_t rss_before = current_rss_kib();
    const PeakRss peak;
    const ChildRun run = run_child(c.script);
    ASSERT_TRUE(run.outcome.has_value());
    EXPECT_TRUE(WIFEXITED(run.outcome->wait_status));
    EXPECT_EQ(WEXITSTATUS(run.outcome->wait_status), c.exit_code);
    const test_support::Digest none;
    EXPECT_EQ(digest_of(run.outcome->out), c.out ? stream_digest(*c.out, 1, k100MB) : none);
    EXPECT_EQ(digest_of(run.outcome->err), c.err ? stream_digest(*c.err, 2, k100MB) : none);

    // The buffers grow by doubling: while one moves, both copies are resident. Anything well
    // beyond that means the output is held more than once.
    const std::uint64_t captured_kib = (run.outcome->out.size() + run.outcome->err.size()) / 1024;
    if (const auto peak_kib = peak.kib()) {
      RecordProperty("peak_rss_growth_kib_" + std::to_string(&c - cases),
                     std::to_string(*peak_kib - rss_before));
      EXPECT_LT(*peak_kib - rss_before, 4 * captured_kib + 64 * 1024);
    }

    // The report: nothing of the output after a clean exit; after a failure, text whole and
    // noise, which is not UTF-8, replaced by the placeholder however much of it came.
    const std::string report = report_for(c.script, run.outcome);
    if (c.exit_code == 0) {
      EXPECT_EQ(report, kSuccess + "`systemctl " + c.script + " quorvel` *was Successful.*");
    } else {
      const bool out_is_text = c.out == StreamKind::kText;
      const bool err_is_text = c.err == StreamKind::kText;
      EXPECT_TRUE(is_failure_report(report, c.script,
                                    out_is_text ? run.outcome->out : "-- stdout is empty --",
                                    err_is_text ? run.outcome->err : "-- stderr is empty --"))
          << digest_of(report);
    }
  }
}

std::string text_stream(std::uint64_t seed, std::uint64_t count) {
  std::string s;
  test_support::append_stream(s, StreamKind::kText, seed, 0, count);
  return s;
}

TEST_P(ChildFaultTest, OneStreamEndsLongBeforeTheOther) {
  struct Case {
    std::string script;
    std::string out;
    std::string err;
    int exit_code;
  };
  // After the close the child goes on for a while, with more than a pipe holds. (The long
  // texts are appended: GCC 12 misreads a literal plus a temporary string as an overlapping
  // copy, -Wrestrict.)
  const Case cases[] = {
      {"out=first%0A;close=1;sleep=200;err=a;sleep=100;text2=3000000;err=z;exit=4", "first\n",
       std::string("a").append(text_stream(2, 3000000)).append("z"), 4},
      {"err=oops%0A;close=2;sleep=200;out=a;sleep=100;text1=3000000;out=z;exit=3",
       std::string("a").append(text_stream(1, 3000000)).append("z"), "oops\n", 3},
      {"close=1;sleep=100;err=only stderr;exit=0", "", "only stderr", 0},
      // Both closed: the capture ends at once, the wait does not.
      {"out=x;close=1;close=2;sleep=300;exit=5", "x", "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ChildRun run = run_child(c.script);
    ASSERT_TRUE(run.outcome.has_value());
    ASSERT_TRUE(WIFEXITED(run.outcome->wait_status));
    EXPECT_EQ(WEXITSTATUS(run.outcome->wait_status), c.exit_code);
    EXPECT_EQ(digest_of(run.outcome->out), digest_of(c.out));
    EXPECT_EQ(digest_of(run.outcome->err), digest_of(c.err));
    const std::string report = report_for(c.script, run.outcome);
    if (c.exit_code == 0) {
      EXPECT_EQ(report, kSuccess + "`systemctl " + c.script + " quorvel` *was Successful.*");
    } else {
      const std::string expected = failure_head(c.script) + "```" +
                                   (c.out.empty() ? "-- stdout is empty --" : c.out) + "```\n```" +
                                   (c.err.empty() ? "-- stderr is empty --" : c.err) + "```";
      EXPECT_TRUE(report == expected) << digest_of(report) << " expected " << digest_of(expected);
    }
  }
}

// A grandchild that keeps running after the child has exited, with its standard descriptors
// moved away from the pipes: the run ends with the child, without waiting for it.
TEST_P(ChildFaultTest, DetachedGrandchildIsNotWaitedFor) {
  const std::string script = "detach=20000;err=Job started.;exit=3";
  const ChildRun run = run_child(script);
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_LT(run.elapsed, std::chrono::seconds(15));

  const std::string& out = run.outcome->out;
  ASSERT_EQ(out.rfind("grandchild=", 0), 0u) << out;
  const pid_t grandchild = std::stoi(out.substr(11));
  ASSERT_GT(grandchild, 1);
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild should still be sleeping";
  ::kill(grandchild, SIGKILL);  // not ours to wait for: init reaps it

  EXPECT_EQ(WEXITSTATUS(run.outcome->wait_status), 3);
  EXPECT_EQ(report_for(script, run.outcome),
            failure_head(script) + "```" + out + "```\n```Job started.```");
}

// A grandchild that keeps the pipes open: the capture has no time limit and ends only when the
// last holder of the pipes lets go, so what the grandchild writes after the child's exit is
// part of the report.
TEST_P(ChildFaultTest, GrandchildHoldingThePipesIsReadToItsEnd) {
  const std::string script = "linger=500;out=child%0A;exit=1";
  const ChildRun run = run_child(script);
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_EQ(WEXITSTATUS(run.outcome->wait_status), 1);
  EXPECT_EQ(run.outcome->out, "child\nlate\n");
  EXPECT_EQ(report_for(script, run.outcome),
            failure_head(script) + "```child\nlate\n```\n```-- stderr is empty --```");
}

INSTANTIATE_TEST_SUITE_P(BothWays, ChildFaultTest, testing::Values(Path::kSpawn, Path::kFork),
                         testing_support::path_name);

}  // namespace
}  // namespace quorvel::watch
