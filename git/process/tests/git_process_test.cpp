/*
 * Runs real shell scripts through run_git_process and checks what comes back and what is left
 * running. The fixture builds a request around a script in its scratch folder, and run_it drives
 * the task to its end. Tests that leave a background child behind have the script write that
 * child's pid to a file, then poll /proc until it is gone.
 */
#include "git/process/git_process.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/async/timeouts.h"
#include "git/process/tests/support/git_test_support.h"

#include <signal.h>

#include <fstream>

namespace brackmoor::git {
namespace {

using common::async::CancellationToken;
using common::async::Task;
using testing::ScratchFolder;

/// The process is gone or only a zombie waiting for its reaper.
bool gone(pid_t pid) {
  // The state letter follows the command name, which is in parentheses and may itself hold spaces
  // or parentheses, hence the search for the last one. In "123 (sleep) Z" it stands at index 10
  // and the state at 12. A file that cannot be read means the process has already been reaped.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

class GitProcessTest : public common::async::testing::AsyncTest {
 protected:
  // PATH is the one variable set, so scripts can find head, cat and sleep. The 60-second default
  // is only a backstop for tests that expect another ending.
  GitProcessRequest request(std::filesystem::path program, std::chrono::nanoseconds limit = std::chrono::seconds(60)) {
    GitProcessRequest made;
    made.program = std::move(program);
    made.working_folder = scratch.path();
    made.time_limit = limit;
    made.output_limit = 1'048'576;
    made.environment.set("PATH", "/usr/bin:/bin");
    return made;
  }
  GitResult<GitProcessOutput> run_it(GitProcessRequest made, CancellationToken cancel = {}) {
    return run(run_git_process(std::move(made), std::move(cancel)));
  }

  ScratchFolder scratch{"process"};
};

TEST_F(GitProcessTest, StreamLimitsAtTheEdgeOnEitherStream) {
  struct Case {
    const char* body;
    bool accepted;
  };
  // 1,048,576 bytes is the limit itself and still passes; one more fails. The endless cat cases
  // also show that the child is stopped at the limit, since waiting for its exit would end in a
  // time-out instead.
  const Case cases[] = {
      {"head -c 1048576 /dev/zero", true},
      {"head -c 1048577 /dev/zero", false},
      {"head -c 1048576 /dev/zero >&2", true},
      {"head -c 1048577 /dev/zero >&2", false},
      {"cat /dev/zero", false},
      {"cat /dev/zero >&2", false},
  };
  for (const auto& item : cases) {
    auto outcome = run_it(request(scratch.script("flood", item.body)));
    if (item.accepted) {
      ASSERT_TRUE(outcome) << item.body;
      EXPECT_EQ(outcome->stdout_bytes.size() + outcome->stderr_bytes.size(), 1'048'576U) << item.body;
    } else {
      ASSERT_FALSE(outcome) << item.body;
      EXPECT_EQ(outcome.error().display(), kOutputLimitText) << item.body;
    }
  }
}

TEST_F(GitProcessTest, ExitCodesRawBytesAndAnEmptyEnvironment) {
  // The shell's printf turns octal 377 into the single byte 0xFF, which must arrive unchanged.
  // Exit code 3 is still a successful outcome: the code is data for the caller, not an error.
  auto outcome = run_it(request(scratch.script("odd", "printf 'a\\377b'; env >&2; exit 3")));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->stdout_bytes, "a\xFF" "b");
  EXPECT_EQ(outcome->exit_code, 3);
  // env itself prints only what it was given (and the shell's own PWD and SHLVL).
  EXPECT_EQ(outcome->stderr_bytes.find("HOME="), std::string::npos);
  EXPECT_NE(outcome->stderr_bytes.find("PATH=/usr/bin:/bin"), std::string::npos);
  auto quick = run_it(request(scratch.script("quick", "exit 0")));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->exit_code, 0);
}

TEST_F(GitProcessTest, ProgramsThatCannotStart) {
  std::filesystem::create_directory(scratch.path() / "folder");
  // Written without execute permission, so it exists but cannot be started. Further down it serves
  // as a working folder that is not a folder.
  const auto plain = scratch.file("plain", "#!/bin/sh\n");
  for (const auto& program : {scratch.path() / "folder", plain, scratch.path() / "missing"}) {
    auto outcome = run_it(request(program));
    ASSERT_FALSE(outcome) << program;
    EXPECT_EQ(outcome.error().display(), kUnableToStartGitText);
  }
  auto made = request(scratch.script("ok", "exit 0"));
  made.working_folder = plain;
  EXPECT_EQ(run_it(std::move(made)).error().display(), kUnableToStartGitText);
}

TEST_F(GitProcessTest, ALeftBehindBackgroundProcessIsEndedWhenTheLeaderExits) {
  const auto pid_file = scratch.path() / "bg.pid";
  // The sleep inherits the output pipe and keeps it open after the script exits. Waiting for end
  // of file alone would last until the deadline, so the rest of the group has to be ended first.
  auto outcome = run_it(request(scratch.script("bg", "sleep 600 &\necho $! > '" + pid_file.string() + "'\necho done")));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->stdout_bytes, "done\n");
  const pid_t background = read_pid(pid_file);
  // A pid of 0 means no number was read, and gone(0) would be true at once.
  ASSERT_GT(background, 0);
  EXPECT_TRUE(run(common::async::testing::eventually([&] { return gone(background); })));
}

TEST_F(GitProcessTest, DeadlineCancellationAndAbandonmentEndTheGroup) {
  const auto pid_file = scratch.path() / "hang.pid";
  const auto hang = scratch.script("hang", "sleep 600 &\necho $! > '" + pid_file.string() + "'\nwait");

  auto timed = run_it(request(hang, std::chrono::milliseconds(300)));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), GitError::timed_out());
  EXPECT_TRUE(run(common::async::testing::eventually([&] { return gone(read_pid(pid_file)); })));

  // Without this the next wait for the file would see the earlier run's copy and cancel before the
  // new script has started its child.
  std::filesystem::remove(pid_file);
  CancellationToken cancel;
  auto cancelled = run([&]() -> Task<GitResult<GitProcessOutput>> {
    auto running = co_await common::async::testing::start_here(run_git_process(request(hang), cancel));
    co_await common::async::testing::eventually([&] { return std::filesystem::exists(pid_file); });
    cancel.cancel();
    co_return co_await common::async::testing::finish(running);
  }());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), GitError::cancelled());
  EXPECT_TRUE(run(common::async::testing::eventually([&] { return gone(read_pid(pid_file)); })));

  std::filesystem::remove(pid_file);
  const bool finished = run([&]() -> Task<bool> {
    // The request keeps its own 60-second limit, so at 500 ms it is the outer timeout that drops
    // the task, and dropping it must end the group as well.
    auto ended = co_await common::async::with_timeout(run_git_process(request(hang), {}), std::chrono::milliseconds(500));
    co_return ended.has_value();
  }());
  EXPECT_FALSE(finished);
  EXPECT_TRUE(run(common::async::testing::eventually([&] { return gone(read_pid(pid_file)); })));

  auto early = run_it(request(hang), [] {
    CancellationToken done;
    done.cancel();
    return done;
  }());
  EXPECT_EQ(early.error(), GitError::cancelled());
}

}  // namespace
}  // namespace brackmoor::git
