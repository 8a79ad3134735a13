/*
 * Covers what happens between deciding to run the Claude Code CLI and reading its first message:
 * building arguments and environment changes, vetting the MCP configuration file, making and
 * sweeping private temporary folders, then starting a process. Most tests work on real files
 * inside a LaunchScratch folder and point TMPDIR there, so that modes, links and removal are those
 * of the system. The fixture at the end launches programs; its last test uses a Python peer that
 * reports the folder, arguments and environment it received.
 */
#include "providers/claude/claude_launch.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "common/testing/scoped_variable.h"
#include "common/testing/source_file.h"
#include "providers/claude/claude_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <expected>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::providers::claude_launch_test {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

/// A fresh folder, removed with what is in it.
class LaunchScratch {
 public:
  LaunchScratch() {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string; the
    // finished name is then read back from it.
    std::string pattern = (fs::temp_directory_path() / "claude-launch-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
    path_ = pattern;
  }
  ~LaunchScratch() {
    // An error code is passed because a destructor must not throw. remove_all deletes a symbolic
    // link itself and leaves its target alone.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};


// The mode is set by chmod after writing, since a file made through a stream gets a mode shaped by
// the umask.
void write_bytes(const fs::path& path, std::size_t size, mode_t mode = 0600) {
  {
    // The inner block closes the stream, so the full size is on disk before the mode changes and
    // before a test looks at the file.
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
  }
  ::chmod(path.c_str(), mode);
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  // lstat looks at the link itself and not its target. A missing path gives 0, which matches none
  // of the modes expected by the tests.
  if (::lstat(path.c_str(), &status) != 0) return 0;
  // Drops the file type and keeps the permission bits with setuid, setgid and sticky: 0100600
  // becomes 0600.
  return status.st_mode & 07777;
}

TEST(ClaudeCliArguments, FixedArgumentsWithTheSessionModesOwn) {
  const Strings head = {"--print",       "--input-format", "stream-json", "--output-format",           "stream-json",
                        "--verbose",     "--include-partial-messages",   "--permission-prompt-tool", "stdio"};
  const Strings tail = {"--strict-mcp-config", "--setting-sources=", "--no-chrome"};
  struct Case {
    ClaudeSessionMode mode;
    Strings middle;
  };
  // What depends on the mode goes between head and tail. The id counts for Resume alone; "ignored"
  // must not turn up in the other two lists.
  const Case cases[] = {
      {{ClaudeSessionMode::Kind::Ephemeral, "ignored"}, {"--no-session-persistence"}},
      {{ClaudeSessionMode::Kind::NewSession, "ignored"}, {}},
      {{ClaudeSessionMode::Kind::Resume, "0123abcd-0000-4000-8000-00000000beef"},
       {"--resume", "0123abcd-0000-4000-8000-00000000beef"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode.kind));
    Strings expected = head;
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(claude_cli_arguments(c.mode), expected);
  }
}

TEST(ClaudeCliEnvironment, NodeNamesGoAndThePolicySetsWhatItNames) {
  // Without a policy the three Node names are still removed and nothing is set.
  const ClaudeEnvironment bare = scrub_cli_environment(nullptr);
  EXPECT_EQ(bare.remove, (Strings{"ELECTRON_RUN_AS_NODE", "NODE_OPTIONS", "NODE_PATH"}));
  EXPECT_TRUE(bare.set.empty());

  CompactionPolicy policy;
  // Holds a repeat, a name that env sets as well, and that same name in lower case, to show that
  // names are compared exactly.
  policy.unset_env = {"DISABLE_COMPACT", "DISABLE_AUTO_COMPACT", "CLAUDE_CODE_AUTO_COMPACT_WINDOW", "DISABLE_COMPACT",
                      "disable_auto_compact"};
  // NODE_PATH is on the fixed removal list, yet the policy sets it, so it must leave that list and
  // be set to "/keep".
  policy.env = common::testing::parse(
                   R"({"DISABLE_AUTO_COMPACT":"1","NODE_PATH":"/keep","WINDOW_AS_NUMBER":140000})")
                   .as_object();
  const ClaudeEnvironment scrubbed = scrub_cli_environment(&policy);
  // Repeats are kept; a name the policy sets is never removed (exactly
  // that name: the lower-case one stays).
  EXPECT_EQ(scrubbed.remove, (Strings{"ELECTRON_RUN_AS_NODE", "NODE_OPTIONS", "DISABLE_COMPACT",
                                      "CLAUDE_CODE_AUTO_COMPACT_WINDOW", "DISABLE_COMPACT", "disable_auto_compact"}));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Pairs keep the order of the policy's object. A value that is not a string is not converted:
  // the number 140000 gives an empty text, and the name is still set.
  EXPECT_EQ(scrubbed.set, (Pairs{{"DISABLE_AUTO_COMPACT", "1"}, {"NODE_PATH", "/keep"}, {"WINDOW_AS_NUMBER", ""}}));
}

TEST(ClaudeMcpConfig, OnlyAPrivateRegularFileOfAtMost64KiB) {
  LaunchScratch scratch;
  const fs::path& root = scratch.path();
  // 64 KiB is 64 * 1024 = 65,536 bytes, and the bound is inclusive; the next file is one byte
  // over.
  write_bytes(root / "exact.json", 65'536);
  write_bytes(root / "over.json", 65'537);
  // Accepted although it is empty, as is the file full of "x": the check judges the file, not
  // whether it holds JSON.
  write_bytes(root / "empty.json", 0);
  // One stray permission bit is enough for refusal: group read here, read for others next, then
  // group execute.
  write_bytes(root / "group.json", 10, 0640);
  write_bytes(root / "other.json", 10, 0604);
  write_bytes(root / "group-exec.json", 10, 0610);
  fs::create_directory(root / "folder.json");
  fs::create_symlink(root / "exact.json", root / "link.json");
  // A plain open for reading waits on a pipe until a writer comes, so a check that opened it that
  // way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((root / "pipe.json").c_str(), 0600), 0);
  // Private, small and regular like the accepted files, so the control character in the name is
  // the one reason left to refuse it.
  write_bytes(root / "line\nfeed.json", 10);
  write_bytes(root / "carriage\rreturn.json", 10);
  // Giving a file to another user takes root rights, so the ownership row exists only when the
  // tests run as root.
  const bool root_user = ::geteuid() == 0;
  if (root_user) {
    write_bytes(root / "theirs.json", 10);
    ASSERT_EQ(::chown((root / "theirs.json").c_str(), 65534, 65534), 0);
  }

  struct Case {
    fs::path path;
    bool accepted;
  };
  // The row with a trailing NUL would reach the valid exact.json if the path were cut as a C
  // string. The last two rows are relative; the first of them even leads to the accepted file, so
  // being relative is what refuses it.
  std::vector<Case> cases = {
      {root / "exact.json", true},
      {root / "empty.json", true},
      {root / "over.json", false},
      {root / "group.json", false},
      {root / "other.json", false},
      {root / "group-exec.json", false},
      {root / "folder.json", false},
      {root / "link.json", false},
      {root / "pipe.json", false},
      {root / "missing.json", false},
      {root / "line\nfeed.json", false},
      {root / "carriage\rreturn.json", false},
      {fs::path(std::string((root / "exact.json").string()) + std::string(1, '\0')), false},
      {fs::relative(root / "exact.json", fs::current_path()), false},
      {"exact.json", false},
  };
  if (root_user) cases.push_back({root / "theirs.json", false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const std::optional<ProviderError> refusal = check_private_mcp_config(c.path);
    // The check returns the refusal, so an empty optional means the file is accepted.
    EXPECT_EQ(!refusal.has_value(), c.accepted);
    if (refusal) {
      EXPECT_EQ(refusal->message, "Native MCP configuration must be a private host-created file.");
      EXPECT_EQ(refusal->kind, kProviderErrorInvalid);
    }
  }
}

TEST(ClaudePrivateFiles, TheFolderIsMadeInTheTemporaryFolderAndRemovedWithoutFollowingLinks) {
  LaunchScratch scratch;
  const fs::path outside = scratch.path() / "outside";
  fs::create_directory(outside);
  write_bytes(outside / "keep.txt", 3);
  const fs::path temp = scratch.path() / "tmp";
  fs::create_directory(temp);
  // Set before the folder is made, because the parent is expected to come from this variable.
  common::testing::ScopedVariable tmpdir("TMPDIR", temp.c_str());

  fs::path made;
  {
    auto dir = create_private_temp_dir(kClaudeSettingsDirPrefix);
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    made = dir->path();
    EXPECT_EQ(made.parent_path(), temp);
    const std::string name = made.filename().string();
    // The prefix is followed by a UUID of 36 characters; its version digit stands at index 14,
    // which the check on '4' reads.
    ASSERT_EQ(name.size(), std::string_view("brackmoor-claude-settings-").size() + 36);
    EXPECT_TRUE(name.starts_with("brackmoor-claude-settings-"));
    EXPECT_EQ(name[std::string_view("brackmoor-claude-settings-").size() + 14], '4');
    EXPECT_EQ(mode_of(made), 0700u);
    // is_directory follows links, so a link to a folder would satisfy it alone; the second test
    // rules that out.
    EXPECT_TRUE(fs::is_directory(made) && !fs::is_symlink(made));

    ASSERT_TRUE(write_new_file(made / "settings.json", R"({"autoCompactEnabled":true})").has_value());
    // Two links lead out of the folder, one to a directory and one to a file. Removal has to
    // delete the links and leave keep.txt where it is.
    fs::create_directory_symlink(outside, made / "outside-link");
    fs::create_symlink(outside / "keep.txt", made / "file-link");
    fs::create_directories(made / "deeper" / "still");
    write_bytes(made / "deeper" / "still" / "x", 1);

    // A moved guard is the one that removes.
    PrivateTempDir moved = std::move(*dir);
    EXPECT_EQ(moved.path(), made);
    // The guard that was moved from must hold no path, or both would try to remove the same folder
    // at the end of the block.
    EXPECT_TRUE(dir->path().empty());
  }
  // symlink_status does not follow links, so even a dangling link left under this name would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  // Nothing may stay beside the folder either, such as a helper file made for it.
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST(ClaudePrivateFiles, TheStartSweepsOnlyFoldersNoEngineHolds) {
  LaunchScratch scratch;
  const fs::path temp = scratch.path() / "tmp";
  fs::create_directory(temp);
  const fs::path outside = scratch.path() / "outside";
  fs::create_directory(outside);
  write_bytes(outside / "keep.txt", 3);
  common::testing::ScopedVariable tmpdir("TMPDIR", temp.c_str());

  // Left by engines that are gone: nothing holds them.
  for (std::string_view prefix : {kClaudeSettingsDirPrefix, kClaudeControlDirPrefix}) {
    // Made directly through the file system, with no guard object, so the name matches an engine's
    // folder while no one holds it.
    const fs::path stale = temp / (std::string(prefix) + "left");
    fs::create_directories(stale / "deeper");
    write_bytes(stale / "deeper" / "settings.json", 5);
    // The sweep must delete this link without entering it; keep.txt is checked at the end.
    fs::create_directory_symlink(outside, stale / "outside-link");
  }
  // Kept: a live engine's folder, another program's, and a link with the name.
  auto live = create_private_temp_dir(kClaudeSettingsDirPrefix);
  ASSERT_TRUE(live.has_value()) << live.error().message;
  write_bytes(live->path() / "settings.json", 2);
  fs::create_directory(temp / "other-program");
  // A matching prefix is not enough: the entry must be a real folder, so this link stays and its
  // target is not touched.
  fs::create_directory_symlink(outside, temp / (std::string(kClaudeControlDirPrefix) + "link"));
  // And a folder just made under the pending name, not yet locked and
  // renamed: another engine may be making it this moment.
  const std::string pending = std::string(kClaudePendingDirPrefix) + "being-made";
  fs::create_directory(temp / pending);

  sweep_stale_private_temp_dirs();

  // A directory is listed in no fixed order; the set sorts the names so they can be compared at
  // once.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{live->path().filename().string(), "other-program",
                                         std::string(kClaudeControlDirPrefix) + "link", pending}));
  // The live folder must keep its content too, not just its name.
  EXPECT_TRUE(fs::exists(live->path() / "settings.json"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

// Another engine's start sweeps while this one makes its folders: every
// folder is made, and none that is held is swept.
TEST(ClaudePrivateFiles, AFolderMadeWhileAnotherEngineSweepsIsStillMadeAndKept) {
  LaunchScratch scratch;
  common::testing::ScopedVariable tmpdir("TMPDIR", scratch.path().c_str());
  std::atomic<bool> done{false};
  // TMPDIR is set before this thread starts, and the variable's guard outlives the join, so the
  // environment does not change while both threads run.
  std::thread sweeper([&] {
    while (!done.load()) sweep_stale_private_temp_dirs();
  });
  std::vector<PrivateTempDir> held;
  // Failures are noted and asserted after the join. An ASSERT in the loop would return with the
  // thread still joinable, and its destructor would then end the whole process.
  std::string failure;
  // Many rounds give the sweep a chance to meet a folder at any stage of being made; the first
  // failure ends the loop.
  for (int i = 0; i < 2'000 && failure.empty(); ++i) {
    auto dir = create_private_temp_dir(kClaudeSettingsDirPrefix);
    if (!dir) {
      failure = dir.error().message;
    } else {
      held.push_back(std::move(*dir));
      // Drops the oldest guard when there are 20, leaving 19. Folders are thus also removed by
      // their owner while the sweep runs.
      if (held.size() == 20) held.erase(held.begin());
    }
  }
  // Looked at before the sweeper is told to stop, so the held folders are checked while they are
  // still exposed to it.
  const bool all_there = std::all_of(held.begin(), held.end(), [](const PrivateTempDir& dir) {
    return fs::is_directory(dir.path());
  });
  done = true;
  sweeper.join();
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(all_there);
}

TEST(ClaudePrivateFiles, TheTemporaryFolderIsTmpUnlessTmpdirIsAbsolute) {
  // The cast gives the list one element type; a bare nullptr beside string literals could not be
  // deduced. Null means the variable is unset.
  for (const char* value : {static_cast<const char*>(nullptr), "relative/folder", ""}) {
    SCOPED_TRACE(value ? value : "unset");
    common::testing::ScopedVariable tmpdir("TMPDIR", value);
    auto dir = create_private_temp_dir(kClaudeControlDirPrefix);
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    // These folders are made in the real /tmp, and the guard removes each at the end of its round.
    EXPECT_EQ(dir->path().parent_path(), fs::path("/tmp"));
    EXPECT_TRUE(dir->path().filename().string().starts_with("brackmoor-claude-control-"));
  }
}

TEST(ClaudePrivateFiles, AFolderThatCannotBeMadeGivesTheFixedText) {
  LaunchScratch scratch;
  // An absolute TMPDIR that does not exist is an error: the parent is not created, and there is no
  // fallback to /tmp.
  common::testing::ScopedVariable tmpdir("TMPDIR", (scratch.path() / "missing").c_str());
  auto dir = create_private_temp_dir(kClaudeSettingsDirPrefix);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message, "Could not create a private temporary directory.");
  EXPECT_EQ(dir.error().kind, kProviderErrorInvalid);
}

TEST(ClaudePrivateFiles, ANewFileIsExclusivePrivateAndNeverThroughALink) {
  LaunchScratch scratch;
  const fs::path& root = scratch.path();
  // With a mask of 0 nothing is filtered out, so 0600 must be what the function itself asked for.
  // The mask belongs to the whole process and is put back before the first assertion can return.
  const mode_t old_mask = ::umask(0);  // the mode is exact whatever the umask allows
  auto written = write_new_file(root / "settings.json", R"({"autoCompactEnabled":false})");
  ::umask(old_mask);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(mode_of(root / "settings.json"), 0600u);
  std::ifstream in(root / "settings.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"autoCompactEnabled":false})");

  // An existing file is refused rather than overwritten, and the caller can tell this case by its
  // error code.
  auto again = write_new_file(root / "settings.json", "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::errc::file_exists);

  // The link's target does not exist, so a plain create would follow the link and make
  // target.json; both the refusal and the missing target are checked.
  fs::create_symlink(root / "target.json", root / "dangling.json");
  EXPECT_FALSE(write_new_file(root / "dangling.json", "x").has_value());
  EXPECT_FALSE(fs::exists(root / "target.json"));
}

TEST(ClaudeCliCancel, TheCancelledError) {
  const ProviderError error = cancelled_error();
  EXPECT_EQ(error.message, "Claude Code request cancelled.");
  EXPECT_EQ(error.kind, kProviderErrorCancelled);
}

class ClaudeLaunchTest : public common::async::testing::AsyncTest {
 protected:
  // Writing to a child that has already exited raises SIGPIPE, which by default ends the process;
  // ignored, it becomes an ordinary write error. The setting holds for the whole test process.
  ClaudeLaunchTest() { std::signal(SIGPIPE, SIG_IGN); }

  std::expected<std::shared_ptr<ClaudeControlSession>, ProviderError> launch(const std::string& program,
                                                                              const fs::path& folder,
                                                                              Strings arguments,
                                                                              const ClaudeEnvironment& environment) {
    // Goes through the real launch function on the fixture's executor, with the last argument left
    // at its default value.
    return launch_claude_cli(runtime.executor(), program, folder, std::move(arguments), environment, {});
  }
};

TEST_F(ClaudeLaunchTest, AProgramThatCannotStartGivesTheLaunchTextOnly) {
  LaunchScratch scratch;
  // A folder named like the program: the path exists but cannot be executed.
  fs::create_directory(scratch.path() / "claude");
  struct Case {
    std::string program;
    fs::path folder;
    std::string message;
    std::uint8_t kind;
  };
  // The first three rows share one text, so a missing program, one that is a folder and a missing
  // working folder look alike to the user. The NUL row has its own text and kind: passed on as a C
  // string, it would shrink to "/bin/tr".
  const Case cases[] = {
      {(scratch.path() / "missing" / "claude").string(), scratch.path(),
       "Could not launch the installed Claude Code CLI. Check its executable and sign-in.", kProviderErrorLaunch},
      {(scratch.path() / "claude").string(), scratch.path(),
       "Could not launch the installed Claude Code CLI. Check its executable and sign-in.", kProviderErrorLaunch},
      {"/bin/true", scratch.path() / "no-such-folder",
       "Could not launch the installed Claude Code CLI. Check its executable and sign-in.", kProviderErrorLaunch},
      {std::string("/bin/tr") + std::string(1, '\0') + "ue", scratch.path(), "Unsafe native CLI path.",
       kProviderErrorInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto session = launch(c.program, c.folder, {"--version"}, scrub_cli_environment(nullptr));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message, c.message);
    EXPECT_EQ(session.error().kind, c.kind);
  }
}

TEST_F(ClaudeLaunchTest, TheProgramRunsInTheFolderWithTheArgumentsAndTheEnvironmentChanges) {
  LaunchScratch scratch;
  const fs::path project = scratch.path() / "project";
  fs::create_directory(project);
  {
    // The block closes the script file, so the peer finds it complete when it starts.
    std::ofstream out(scratch.path() / "script.json");
    out << R"([{"environment":["NODE_OPTIONS","NODE_PATH","ELECTRON_RUN_AS_NODE","DISABLE_COMPACT",
                               "CLAUDE_CODE_AUTO_COMPACT_WINDOW","CLAUDE_LAUNCH_TEST_KEPT"]},{"hang":true}])";
  }
  // Set in the test's own process, because a child inherits from there; otherwise the nulls
  // expected below would prove nothing.
  common::testing::ScopedVariable node_options("NODE_OPTIONS", "--require /nowhere.js");
  common::testing::ScopedVariable node_path("NODE_PATH", "/nowhere");
  common::testing::ScopedVariable electron("ELECTRON_RUN_AS_NODE", "1");
  common::testing::ScopedVariable disable("DISABLE_COMPACT", "1");
  common::testing::ScopedVariable window("CLAUDE_CODE_AUTO_COMPACT_WINDOW", "5");
  common::testing::ScopedVariable kept("CLAUDE_LAUNCH_TEST_KEPT", "kept");

  CompactionPolicy policy;
  // The window variable is both unset and set by the policy. The child must see the new 140000,
  // neither the inherited 5 nor nothing.
  policy.unset_env = {"DISABLE_COMPACT", "CLAUDE_CODE_AUTO_COMPACT_WINDOW"};
  policy.env = common::testing::parse(R"({"CLAUDE_CODE_AUTO_COMPACT_WINDOW":"140000"})").as_object();
  const fs::path peer = common::testing::source_file("providers/claude/tests/session_peer.py");
  // The program is given without a folder, so the launch has to find it through the search path.
  auto session = launch("python3", project,
                        {peer.string(), (scratch.path() / "script.json").string(),
                         (scratch.path() / "peer.log").string(), "--setting-sources="},
                        scrub_cli_environment(&policy));
  ASSERT_TRUE(session.has_value()) << session.error().message;
  common::async::CancellationToken cancel;
  auto line = run((*session)->next_stream_message(cancel));
  ASSERT_TRUE(line.has_value());
  // std::get throws if the message is anything but a JSON value, which fails the test here.
  const bj::value& report = std::get<bj::value>(*line);
  EXPECT_EQ(fs::path(std::string(report.at("cwd").as_string())), project);
  // Compared as a whole, so an added, lost or reordered argument shows. The peer's own path is not
  // part of the list.
  EXPECT_EQ(common::json::to_string(report.at("argv")),
            common::json::to_string(bj::array{bj::value((scratch.path() / "script.json").string()),
                                              bj::value((scratch.path() / "peer.log").string()),
                                              bj::value("--setting-sources=")}));
  // Null stands for a variable the child does not have. CLAUDE_LAUNCH_TEST_KEPT arrives untouched,
  // so the environment is inherited with changes and not built anew.
  EXPECT_EQ(common::json::to_string(report.at("env")),
            R"({"NODE_OPTIONS":null,"NODE_PATH":null,"ELECTRON_RUN_AS_NODE":null,"DISABLE_COMPACT":null,)"
            R"("CLAUDE_CODE_AUTO_COMPACT_WINDOW":"140000","CLAUDE_LAUNCH_TEST_KEPT":"kept"})");
  // Taken while the session is running, to have the number for the check after stop().
  const std::optional<std::uint32_t> pid = (*session)->pid();
  ASSERT_TRUE(pid.has_value());
  run((*session)->stop());
  // A process that has exited keeps its /proc entry until its parent waits for it, so a missing
  // entry shows that stop() both ended the child and reaped it.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid)));
}

}  // namespace
}  // namespace brackmoor::providers::claude_launch_test
