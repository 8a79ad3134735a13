/*
 * Checks the steps that come before a Codex app server runs: finding the program, building its
 * command line and environment, making its home folder, and wording a failed start. The discovery
 * test builds a fresh scratch folder per row, moves the process into it, then swaps HOME and PATH
 * before it asks for the path. The scoped objects end in reverse order, so the old working folder
 * is back before the scratch folder object goes. The last two tests give launch_codex_app_server
 * inputs it must refuse and compare the error's kind and full text.
 */
#include "providers/codex/codex_launch.h"

#include "common/testing/scoped_variable.h"
#include "providers/codex/tests/support/codex_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::write_text_file;


/// Runs in `folder` for one scope, so relative names resolve there.
class WorkingFolder {
 public:
  // old_ is read in the initializer, before the body moves the process. The working folder belongs
  // to the whole process, not to this object.
  explicit WorkingFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

enum class Entry { Executable, Plain, Folder, LinkToExecutable, LinkToFolder, DanglingLink };

/// Makes `name` under `root` as `entry`, with its parents.
void make_entry(const fs::path& root, const std::string& name, Entry entry) {
  const fs::path path = root / name;
  fs::create_directories(path.parent_path());
  // Link targets live in a tree of their own, so a link's resolved path differs from its searched
  // name: h/.local/bin/codex points at targets/h/.local/bin/codex. A search that returned the
  // resolved path would fail its row.
  const fs::path target = root / "targets" / name;
  switch (entry) {
    case Entry::Executable:
    case Entry::Plain:
      write_text_file(path, "#!/bin/sh\n");
      // 0644 has no execute bit for anyone, so even root is refused when it tries to run the file.
      fs::permissions(path, entry == Entry::Executable ? fs::perms(0755) : fs::perms(0644));
      break;
    case Entry::Folder:
      fs::create_directories(path);
      break;
    case Entry::LinkToExecutable:
      fs::create_directories(target.parent_path());
      write_text_file(target, "#!/bin/sh\n");
      fs::permissions(target, fs::perms(0700));
      fs::create_symlink(target, path);
      break;
    case Entry::LinkToFolder:
      fs::create_directories(target);
      fs::create_symlink(target, path);
      break;
    case Entry::DanglingLink:
      fs::create_symlink(root / "nowhere", path);
      break;
  }
}

struct DiscoveryCase {
  std::string name;
  std::vector<std::pair<std::string, Entry>> files;  // under the scratch folder
  std::optional<std::string> home;                   // "@" stands for the scratch folder
  std::string path;                                  // the same
  std::optional<std::string> configured;
  std::string expected;                              // the same
};

// Puts the scratch path in place of each "@": with /tmp/s, "@/p2:@/p1" becomes
// "/tmp/s/p2:/tmp/s/p1". Text without "@", such as "codex", comes back unchanged.
std::string with_scratch(std::string text, const fs::path& scratch) {
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, scratch.string());
    // The search goes on after the inserted path; an "@" inside that path would otherwise be
    // replaced again without end.
    at += scratch.string().size();
  }
  return text;
}

TEST(CodexDiscovery, TakesTheConfiguredPathElseTheFirstInstalledProgram) {
  // That location is outside the scratch folder and can't be hidden by changing HOME or PATH, so
  // rows that expect a hit in PATH would get it instead.
  if (fs::exists("/usr/local/bin/codex")) GTEST_SKIP() << "an installed /usr/local/bin/codex comes before PATH";
  const DiscoveryCase cases[] = {
      {"configured path trimmed, not checked", {}, "@/h", "@/p1", "  /no/such/codex \t", "/no/such/codex"},
      {"configured path of spaces searches",
       {{"h/.local/bin/codex", Entry::Executable}}, "@/h", "", "   ", "@/h/.local/bin/codex"},
      {"local bin before cargo",
       {{"h/.local/bin/codex", Entry::Executable}, {"h/.cargo/bin/codex", Entry::Executable}}, "@/h", "",
       std::nullopt, "@/h/.local/bin/codex"},
      {"no execute bit skipped",
       {{"h/.local/bin/codex", Entry::Plain}, {"h/.cargo/bin/codex", Entry::Executable}}, "@/h", "", std::nullopt,
       "@/h/.cargo/bin/codex"},
      {"a folder of that name skipped",
       {{"h/.local/bin/codex", Entry::Folder}, {"p1/codex", Entry::Executable}}, "@/h", "@/p1", std::nullopt,
       "@/p1/codex"},
      {"a link to a program counts, under its own name",
       {{"h/.local/bin/codex", Entry::LinkToExecutable}}, "@/h", "", std::nullopt, "@/h/.local/bin/codex"},
      {"links to a folder or to nothing skipped",
       {{"h/.local/bin/codex", Entry::LinkToFolder}, {"h/.cargo/bin/codex", Entry::DanglingLink},
        {"p1/codex", Entry::Executable}},
       "@/h", "@/p1", std::nullopt, "@/p1/codex"},
      {"home candidates before PATH",
       {{"h/.cargo/bin/codex", Entry::Executable}, {"p1/codex", Entry::Executable}}, "@/h", "@/p1", std::nullopt,
       "@/h/.cargo/bin/codex"},
      {"HOME unset", {{"h/.local/bin/codex", Entry::Executable}, {"p1/codex", Entry::Executable}}, std::nullopt,
       "@/p1", std::nullopt, "@/p1/codex"},
      {"relative HOME skipped",
       {{"h/.local/bin/codex", Entry::Executable}, {"p2/codex", Entry::Executable}}, "h", "@/p2", std::nullopt,
       "@/p2/codex"},
      {"relative and empty PATH entries skipped",
       {{"p1/codex", Entry::Executable}, {"p2/codex", Entry::Executable}}, std::nullopt, "p1::@/missing:@/p2",
       std::nullopt, "@/p2/codex"},
      {"PATH entries in order", {{"p1/codex", Entry::Executable}, {"p2/codex", Entry::Executable}}, "@/h",
       "@/p2:@/p1", std::nullopt, "@/p2/codex"},
      {"nothing found gives the bare name", {{"p1/codex", Entry::Plain}}, "@/h", "@/p1", std::nullopt, "codex"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ScratchFolder scratch;
    for (const auto& [name, entry] : row.files) make_entry(scratch.path(), name, entry);
    // Relative names would resolve in the scratch folder, where the files are.
    WorkingFolder inside(scratch.path());
    // In the row "relative HOME skipped" HOME is "h", and h/.local/bin/codex does exist as seen
    // from the working folder, so a search that accepted it would not reach p2.
    common::testing::ScopedVariable home(
        "HOME", row.home ? std::optional(with_scratch(*row.home, scratch.path())) : std::nullopt);
    common::testing::ScopedVariable path("PATH", with_scratch(row.path, scratch.path()));
    // The configured text goes in as written, with no "@" replaced; "  /no/such/codex \t" must
    // come out as "/no/such/codex" although nothing is there.
    EXPECT_EQ(find_codex_executable(row.configured), with_scratch(row.expected, scratch.path()));
  }
}

TEST(CodexCommand, StartsTheProgramAsAnAppServerUnlessThePathIsUnsafe) {
  // A quote, a line feed or a NUL gets the path refused, while spaces and a lone carriage return
  // pass. The NUL row gives its length, 11, because a plain literal would end at the NUL and leave
  // the 7 characters "/bin/co".
  const std::pair<std::string, bool> cases[] = {
      {"/opt/codex/bin/codex", true},   {"/path with spaces/codex", true}, {"codex", true},
      {"/bin/co\rdex", true},           {"/bin/co\"dex", false},          {"/bin/co\ndex", false},
      {std::string("/bin/co\0dex", 11), false},
  };
  for (const auto& [path, accepted] : cases) {
    SCOPED_TRACE(path);
    const auto command = codex_app_server_command(path);
    // Stopping on a mismatch here keeps the lines below from reading an error or a command that
    // the result doesn't hold.
    ASSERT_EQ(command.has_value(), accepted);
    if (!accepted) {
      EXPECT_EQ(command.error(), "Invalid Codex executable path.");
      continue;
    }
    EXPECT_EQ(command->program, path);
    EXPECT_EQ(command->arguments, (std::vector<std::string>{"app-server", "--listen", "stdio://"}));
  }
}

TEST(CodexCommand, TheHomeGoesToTheChildAsCodexHome) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(codex_home_environment(fs::path("/data/codex")), (Pairs{{"CODEX_HOME", "/data/codex"}}));
  EXPECT_EQ(codex_home_environment(std::nullopt), Pairs{});
}

TEST(CodexCommand, LaunchErrorsNameTheKindOfFailure) {
  // EACCES and EPERM share one phrase; numbers without a phrase of their own, here ENOEXEC and
  // E2BIG, fall back to "other error".
  const std::pair<int, std::string> cases[] = {
      {ENOENT, "entity not found"}, {EACCES, "permission denied"}, {EPERM, "permission denied"},
      {ENOTDIR, "not a directory"}, {ENOEXEC, "other error"},      {E2BIG, "other error"},
  };
  for (const auto& [number, phrase] : cases) {
    EXPECT_EQ(codex_launch_error_text(std::error_code(number, std::system_category())),
              "Cannot launch Codex: " + phrase + ". Install the Codex CLI or set its executable path.");
  }
}

TEST(CodexHome, IsMadeWithItsParentsAndKeptPrivate) {
  ScratchFolder scratch;
  const fs::path home = scratch.path() / "data" / "deeper" / "codex";
  ASSERT_TRUE(create_codex_home(home));
  ASSERT_TRUE(fs::is_directory(home));
  struct stat info{};
  ASSERT_EQ(::stat(home.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries. What is left must be 0700, so
  // group and others have no access.
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  EXPECT_TRUE(create_codex_home(home)) << "an existing folder is accepted";

  write_text_file(scratch.path() / "file", "x");
  // In the first path the file itself holds the name; in the second it stands where a parent
  // folder is needed. Both give the same error.
  for (const fs::path& refused : {scratch.path() / "file", scratch.path() / "file" / "codex"}) {
    SCOPED_TRACE(refused.string());
    const auto failed = create_codex_home(refused);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, kProviderErrorInvalid);
    EXPECT_EQ(failed.error().message, "Could not create the private Codex home directory.");
  }
}

class CodexLaunchTest : public testing::CodexPeerTest {};

struct LaunchFailure {
  std::string name;
  std::string executable;  // "@" stands for the scratch folder
  std::uint8_t kind;
  std::string message;
};

// A program that can't be started gives the launch kind with the system's reason in the text. A
// quote in the path gives the invalid kind and the same text as codex_app_server_command.
TEST_F(CodexLaunchTest, AProgramThatCannotStartLeavesNothingRunning) {
  // One file serves two rows: started directly it lacks the execute bit, and
  // "@/not-executable/codex" uses it as a folder, which gives "not a directory".
  write_text_file(scratch_.path() / "not-executable", "#!/bin/sh\n");
  const LaunchFailure cases[] = {
      {"missing program", "@/missing/codex", kProviderErrorLaunch,
       "Cannot launch Codex: entity not found. Install the Codex CLI or set its executable path."},
      {"no execute bit", "@/not-executable", kProviderErrorLaunch,
       "Cannot launch Codex: permission denied. Install the Codex CLI or set its executable path."},
      {"a file taken for a folder", "@/not-executable/codex", kProviderErrorLaunch,
       "Cannot launch Codex: not a directory. Install the Codex CLI or set its executable path."},
      {"a quote in the path", "@/co\"dex", kProviderErrorInvalid, "Invalid Codex executable path."},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto options = peer_options();
    options.executable = with_scratch(row.executable, scratch_.path());
    auto launched = launch_codex_app_server(runtime.executor(), options);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().kind, row.kind);
    EXPECT_EQ(launched.error().message, row.message);
  }
}

TEST_F(CodexLaunchTest, AHomeThatCannotBeMadeStopsTheLaunchFirst) {
  write_text_file(scratch_.path() / "file", "x");
  auto options = peer_options();
  options.codex_home = scratch_.path() / "file" / "codex";
  auto launched = launch_codex_app_server(runtime.executor(), options);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind, kProviderErrorInvalid);
  EXPECT_EQ(launched.error().message, "Could not create the private Codex home directory.");
  // A missing start.json is taken as the sign that the program was not started; the error alone
  // would not show which of the two steps came first.
  EXPECT_FALSE(fs::exists(home() / "start.json"));
}

}  // namespace
}  // namespace brackmoor::providers
