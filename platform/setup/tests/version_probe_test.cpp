// The "--version" probe over real small programs: what it returns, what it
// refuses without starting anything, and that the program and everything
// it started are gone when it returns.
#include "platform/setup/version_probe.h"

#include "platform/setup/tests/support/setup_test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

namespace brackmoor::platform {
namespace {

using namespace std::chrono_literals;

// `body` is shell text that becomes a script. `expected` is its complete output, newline included,
// or the error.
struct ProbeCase {
  std::string name;
  std::string body;
  OperationResult<std::string> expected;
};

std::unexpected<OperationError> failed(const char* text) { return std::unexpected(OperationError::failed(text)); }

// Offers two ways to run a probe: `probe` blocks until the result is there, while `start` returns
// a future so that a test can act while the program is still running.
class VersionProbeTest : public testing::SetupTest {
 protected:
  // The default flag is made anew for each call, so a flag set in one probe cannot end another. An
  // empty lock check means that no lock is asked.
  OperationResult<std::string> probe(const std::filesystem::path& path, std::chrono::milliseconds limit = 5s,
                                     CancelFlag cancel = new_cancel_flag(), AppLockCheck lock = {}) {
    return run(probe_program_version(path, limit, std::move(cancel), std::move(lock)));
  }

  std::future<OperationResult<std::string>> start(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                                  CancelFlag cancel) {
    return boost::asio::co_spawn(runtime.make_strand(), probe_program_version(path, limit, std::move(cancel), {}),
                                 boost::asio::use_future);
  }
};

// The three variables are set in this process because a child inherits its environment. The last
// case prints them from inside the program and expects all three to be empty.
TEST_F(VersionProbeTest, WhatProgramsPrintAndHowTheyEnd) {
  ::setenv("NODE_OPTIONS", "--require /nowhere.js", 1);
  ::setenv("NODE_PATH", "/nowhere", 1);
  ::setenv("ELECTRON_RUN_AS_NODE", "1", 1);
  // The two byte counts sit on either side of the limit: 16,000 is returned whole and 16,001 is an
  // error. `yes` never closes its output, so only the byte limit can end it before the time limit.
  // `read line` returns at once because standard input is empty, and the 100,000 bytes on standard
  // error would block the program if they went to a pipe that nobody reads.
  const std::vector<ProbeCase> cases = {
      {"a version line", "echo 'codex-cli 0.46.0'", "codex-cli 0.46.0\n"},
      {"its one argument", "echo \"$#:$1\"", "1:--version\n"},
      {"nothing printed", "exit 0", ""},
      {"exit 2 after a version", "echo 2.0.14; exit 2", failed("Version command failed.")},
      {"ended by a signal", "echo 2.0.14; kill -9 $$", failed("Version command failed.")},
      {"exactly 16,000 bytes", "head -c 16000 /dev/zero | tr '\\0' a", std::string(16'000, 'a')},
      {"16,001 bytes", "head -c 16001 /dev/zero | tr '\\0' a", failed("Version output exceeded its limit.")},
      {"a flood that never ends", "exec yes", failed("Version output exceeded its limit.")},
      {"invalid UTF-8", "printf 'v\\377.\\n'", "v\xEF\xBF\xBD.\n"},
      {"colour codes left as printed", "printf '\\033[32m2.0.14\\033[0m\\n'", "\x1b[32m2.0.14\x1b[0m\n"},
      {"no input to wait for", "read line; echo \"in:$line\"", "in:\n"},
      {"standard error not read", "head -c 100000 /dev/zero >&2; echo out", "out\n"},
      {"Node.js variables dropped", "echo \"[$NODE_OPTIONS][$NODE_PATH][$ELECTRON_RUN_AS_NODE]\"", "[][][]\n"},
  };
  for (const auto& probe_case : cases) {
    SCOPED_TRACE(probe_case.name);
    // Each case overwrites the same script, which works because the previous probe has already
    // returned.
    const auto path = program("bin/case", probe_case.body);
    auto result = probe(path);
    EXPECT_EQ(result, probe_case.expected) << (result ? *result : result.error().message);
  }
  ::unsetenv("NODE_OPTIONS");
  ::unsetenv("NODE_PATH");
  ::unsetenv("ELECTRON_RUN_AS_NODE");
}

TEST_F(VersionProbeTest, RefusesWhatIsNotAnInstalledProgram) {
  // Running any script with this body leaves the file `ran` behind, so its absence shows that
  // nothing was started.
  const std::string marker = "echo ran > " + at("ran").string() + "; echo 1.0";
  program("bin/codex", marker);
  std::filesystem::create_directories(at("bin/folder"));
  // One relative path, one folder, one missing file, and the two refused extensions in different
  // letter cases. All of them give the same error.
  const std::vector<std::filesystem::path> refused = {
      "bin/codex",
      at("bin/folder"),
      at("bin/missing"),
      program("bin/codex.bat", marker),
      program("bin/codex.Cmd", marker),
      program("bin/CODEX.BAT", marker),
  };
  for (const auto& path : refused) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(probe(path), std::unexpected(OperationError::invalid("Choose an installed native executable.")));
  }
  // Looked at once for the whole list, since the scripts share one marker.
  EXPECT_FALSE(std::filesystem::exists(at("ran")));
  // A name whose only dot is its first character has no extension, and
  // other extensions pass.
  EXPECT_EQ(probe(program("bin/.bat", "echo hidden")), "hidden\n");
  EXPECT_EQ(probe(program("bin/codex.exe", "echo exe")), "exe\n");
  // A file that cannot be executed is found but does not start.
  EXPECT_EQ(probe(file("bin/plain", "echo no")), failed("The installed command could not be checked."));
}

TEST_F(VersionProbeTest, AHangIsKilledAtItsLimit) {
  // `$$` is the shell's id, and `exec` lets `sleep` take over that same process. The id in the
  // file is therefore the one that has to be killed.
  const auto path = program("bin/hang", "echo $$ > " + at("pid").string() + "; exec sleep 1000");
  // 300 ms lies between the smallest and largest allowed limits, so it is used unclamped.
  EXPECT_EQ(probe(path, 300ms), std::unexpected(OperationError::timed_out()));
  const auto pid = wait_pid_file("pid");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_gone(*pid));
}

// `$!` is the id of the background `sleep`, not of the script. Its parent is gone by the time it
// is checked, so it has to be both killed through the group and reaped by this process.
TEST_F(VersionProbeTest, GrandchildrenAreKilledWithTheGroup) {
  // One that printed its version and left a grandchild running, and one
  // whose grandchild keeps the output open until the limit.
  const std::vector<std::tuple<std::string, std::string, OperationResult<std::string>>> cases = {
      {"detached grandchild", "sleep 1000 >/dev/null 2>&1 & echo $! > " + at("pid").string() + "; echo 'codex-cli 1.2'",
       "codex-cli 1.2\n"},
      {"grandchild holding the output", "sleep 1000 & echo $! > " + at("pid").string() + "; echo 'codex-cli 1.2'",
       std::unexpected(OperationError::timed_out())},
  };
  for (const auto& [name, body, expected] : cases) {
    SCOPED_TRACE(name);
    // Without this, the second case could read the id left by the first and check the wrong
    // process.
    std::filesystem::remove(at("pid"));
    // The first script sends its grandchild's output elsewhere, so the pipe reaches its end and
    // the version is returned. In the second the grandchild still holds the pipe after the script
    // has exited, so the read lasts until the 500 ms are over.
    EXPECT_EQ(probe(program("bin/parent", body), 500ms), expected);
    const auto pid = wait_pid_file("pid");
    ASSERT_TRUE(pid);
    EXPECT_TRUE(process_gone(*pid));
  }
}

TEST_F(VersionProbeTest, TheFlagEndsTheRun) {
  const auto path = program("bin/hang", "echo $$ > " + at("pid").string() + "; exec sleep 1000");
  auto flag = new_cancel_flag();
  auto running = start(path, 5s, flag);
  // The id appears only once the script runs, so the flag set below meets a live program and not
  // the check made before the start.
  const auto pid = wait_pid_file("pid");
  ASSERT_TRUE(pid);
  set_cancel_flag(flag);
  EXPECT_EQ(running.get(), std::unexpected(OperationError::cancelled()));
  EXPECT_TRUE(process_gone(*pid));

  // Set before: nothing starts.
  EXPECT_EQ(probe(program("bin/marker", "echo ran > " + at("ran").string()), 5s, flag),
            std::unexpected(OperationError::cancelled()));
  EXPECT_FALSE(std::filesystem::exists(at("ran")));
}

TEST_F(VersionProbeTest, ChecksTheLockBeforeAndAfterTheRun) {
  const auto path = program("bin/codex", "echo 'codex-cli 0.46.0'");
  // The lock engaged before: nothing runs.
  EXPECT_EQ(probe(path, 5s, new_cancel_flag(), [] { return std::optional<std::string>("Wrenhollow is locked."); }),
            failed("Wrenhollow is locked."));
  // Engaged while the program ran: its output is dropped.
  int calls = 0;
  // The first call is the check before the start and lets the program run; the second comes after
  // it has ended and reports the lock. The result is the lock's message, although the program
  // itself succeeded.
  EXPECT_EQ(probe(path, 5s, new_cancel_flag(),
                  [&]() -> std::optional<std::string> {
                    if (++calls == 1) return std::nullopt;
                    return "Wrenhollow is locked.";
                  }),
            failed("Wrenhollow is locked."));
}

}  // namespace
}  // namespace brackmoor::platform
