/*
 * Checks that running a command gives either its output or one fixed failure text, and that none
 * of its processes stays behind. Small shell scripts play the command. Tests that only need the
 * outcome block in `capture`; the one with stuck programs uses `start_capture` and `finished`, so
 * that the test thread can read process ids and cancel meanwhile.
 */
#include "providers/claude_cli/cli_capture.h"

#include "common/async/strand.h"
#include "common/async/tests/support/async_test_support.h"
#include "providers/claude_cli/tests/support/probe_scripts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/prctl.h>

#include <future>
#include <string>

namespace brackmoor::providers {
namespace {

using namespace std::chrono_literals;
using common::async::CancellationToken;
using CaptureResult = std::expected<std::string, std::string>;
using testing::ScratchFolder;

CliCommand shell(std::string script) { return CliCommand{"/bin/sh", {"-c", std::move(script)}}; }

/// A shell command that prints `count` bytes of "x" and exits 0.
std::string print_bytes(std::uint64_t count) { return "head -c " + std::to_string(count) + " /dev/zero | tr '\\0' x"; }

std::string result_text(const CaptureResult& result) {
  return result ? "output " + *result : "failure " + result.error();
}

class CliCaptureTest : public common::async::testing::AsyncTest {
 protected:
  // The engine takes in what a killed program's group leaves behind; so do
  // these tests, to see every member of the group reaped.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  // The setting belongs to the whole process, so it is taken back for tests outside this fixture.
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  CaptureResult capture(CliCommand command, std::chrono::nanoseconds limit = 30s, std::uint64_t output_limit = 1 << 20,
                        CancellationToken cancel = {}) {
    return run(run_cli_capture(std::move(command), limit, std::move(cancel), output_limit));
  }

  /// Starts a capture on a strand of its own while the test thread goes on.
  std::future<CaptureResult> start_capture(CliCommand command, std::chrono::nanoseconds limit,
                                           CancellationToken cancel) {
    return boost::asio::co_spawn(common::async::fresh_strand(runtime.executor()),
                                 run_cli_capture(std::move(command), limit, std::move(cancel), 1 << 20),
                                 boost::asio::use_future);
  }

  static CaptureResult finished(std::future<CaptureResult>& future) {
    // A capture that hangs turns into a text that no test expects, so the comparison fails instead
    // of blocking.
    if (future.wait_for(common::async::testing::kWaitBound) != std::future_status::ready) {
      return std::unexpected(std::string("capture did not end in time"));
    }
    return future.get();
  }

  ScratchFolder scratch;
};

struct CaptureCase {
  std::string name;
  std::string script;
  std::uint64_t output_limit;
  std::string expected;
};

TEST_F(CliCaptureTest, OutputComesBackWithinItsLimitOnlyAfterExitZero) {
  // The limit is inclusive: 10,000 bytes pass a limit of 10,000 and 10,001 do not. Output printed
  // before a bad end is dropped. In printf's octal, \377 is never valid UTF-8 and \303 lacks its
  // second byte, so each becomes U+FFFD. Python is started with `exec` so that it is the launched
  // process itself, not a child of the shell, that reports on its group and session.
  const CaptureCase cases[] = {
      {"a version line", "echo '2.1.3 (Claude Code)'", 100, "output 2.1.3 (Claude Code)\n"},
      {"no output at all", "exit 0", 100, "output "},
      {"exactly the limit over several reads", print_bytes(10'000), 10'000, "output " + std::string(10'000, 'x')},
      {"exactly the limit on a read boundary", print_bytes(8'192), 8'192, "output " + std::string(8'192, 'x')},
      {"one byte over the limit", print_bytes(10'001), 10'000, "failure output too large"},
      {"one byte over a limit of nothing", "printf x", 0, "failure output too large"},
      {"exit 1 after a version", "echo '2.1.3 (Claude Code)'; exit 1", 100, "failure command failed"},
      {"ended by a signal", "echo partial; kill -9 $$", 100, "failure command failed"},
      {"invalid UTF-8 replaced", "printf 'a\\377b\\303'", 100, "output a\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"standard input is empty and error goes nowhere", "cat; echo lost >&2; readlink /proc/$$/fd/0 /proc/$$/fd/2",
       100, "output /dev/null\n/dev/null\n"},
      {"a group of its own",
       "exec python3 -c 'import os; print(os.getpgid(0) == os.getpid(), os.getsid(0) == os.getpid())'", 100,
       "output True True\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(result_text(capture(shell(row.script), 30s, row.output_limit)), row.expected);
  }
}

TEST_F(CliCaptureTest, AProgramThatCannotStartIsALaunchFailure) {
  EXPECT_EQ(result_text(capture(CliCommand{(scratch / "missing").string(), {}})), "failure launch failed");
  const auto text_file = scratch.write_file("not-a-program", "hello", 0644);
  EXPECT_EQ(result_text(capture(CliCommand{text_file.string(), {}})), "failure launch failed");
}

TEST_F(CliCaptureTest, APendingCancellationWinsBeforeAnythingRuns) {
  CancellationToken cancel;
  cancel.cancel();
  // The script would create this file, so its absence shows that nothing ran, not just that a
  // result was thrown away.
  const auto marker = scratch / "ran";
  EXPECT_EQ(result_text(capture(shell("echo done; touch " + marker.string()), 30s, 100, cancel)), "failure cancelled");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

struct StuckCase {
  std::string name;
  /// Writes its own pid and a grandchild's into the two files, then never ends.
  std::string script;
};

TEST_F(CliCaptureTest, AProgramThatNeverEndsTimesOutOrIsCancelledAndLeavesNothingBehind) {
  const auto leader_file = scratch / "leader";
  const auto grandchild_file = scratch / "grandchild";
  // The grandchild writes to /dev/null so that it does not hold the captured output open. `$$` is
  // the shell's id and stays valid after a later `exec`.
  const std::string pids = "sleep 1000 > /dev/null & echo $! > " + grandchild_file.string() + "; echo $$ > " + leader_file.string();
  // The second script closes its output, so the end of output must not be taken for the end of the
  // program. The third ignores SIGTERM, which its children inherit, so it takes a signal that
  // cannot be ignored.
  const StuckCase stuck[] = {
      {"output kept open", "echo started; " + pids + "; exec sleep 1000"},
      {"output closed but still running", pids + "; exec >&-; exec sleep 1000"},
      {"ignoring SIGTERM", "trap '' TERM; " + pids + "; while :; do sleep 1; done"},
  };
  for (const bool cancelled : {false, true}) {
    for (const auto& row : stuck) {
      SCOPED_TRACE(row.name + (cancelled ? ", cancelled" : ", timed out"));
      // Ids left from the round before would be read at once and name processes already gone, so
      // the checks below would prove nothing.
      std::filesystem::remove(leader_file);
      std::filesystem::remove(grandchild_file);
      CancellationToken cancel;
      // With 1000 seconds only the token can end a cancelled round. In the others both files have
      // to be written within the 300 ms.
      auto future = start_capture(shell(row.script), cancelled ? 1000s : 300ms, cancel);
      const auto leader = testing::wait_for_pid_file(leader_file);
      const auto grandchild = testing::wait_for_pid_file(grandchild_file);
      ASSERT_TRUE(leader && grandchild);
      if (cancelled) cancel.cancel();
      EXPECT_EQ(result_text(finished(future)), cancelled ? "failure cancelled" : "failure timed out");
      // A killed process keeps its /proc entry until it is reaped, so these checks need both the
      // kill and the reaping.
      EXPECT_TRUE(testing::wait_until_gone(*leader));
      EXPECT_TRUE(testing::wait_until_gone(*grandchild));
    }
  }
}

// The shell exits with 0 while its background sleep lives on in the same group. The output is
// kept, and the sleep must go all the same.
TEST_F(CliCaptureTest, AFinishedProgramTakesItsLingeringGroupWithIt) {
  const auto grandchild_file = scratch / "grandchild";
  const std::string script = "sleep 1000 > /dev/null & echo $! > " + grandchild_file.string() + "; echo done";
  EXPECT_EQ(result_text(capture(shell(script))), "output done\n");
  const auto grandchild = testing::wait_for_pid_file(grandchild_file);
  ASSERT_TRUE(grandchild);
  EXPECT_TRUE(testing::wait_until_gone(*grandchild));
}

// Added to the current time, the largest nanosecond count overflows; a wrapped deadline would lie
// in the past and time out at once.
TEST_F(CliCaptureTest, ALimitTooLargeForTheClockMeansNoDeadline) {
  EXPECT_EQ(result_text(capture(shell("echo fine"), std::chrono::nanoseconds::max())), "output fine\n");
}

}  // namespace
}  // namespace brackmoor::providers
