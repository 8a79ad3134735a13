// A writer killed with SIGKILL at any moment leaves every file either as it
// was or with its new content whole; a temporary file may stay behind but
// never takes a target's place, and every saved blob that exists is intact.
#include "files/engine/file_tool.h"
#include "files/paths/tests/support/project_dir.h"
#include "files/saved_changes/change_blob.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::files {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kCrashTargets = {"a.txt", "deep/er/b.txt", "c.txt", "fresh.txt"};
constexpr std::size_t kCrashLines = 2'000;
constexpr unsigned char kChildFailed = 0xff;

/// One line of a target's text: unique by its number, so an edit of it matches once.
std::string crash_line(std::size_t number, std::uint32_t value) {
  return "line " + std::to_string(number) + " = " + std::to_string(value) + " ..........................\n";
}

/// The file operations a child runs, and every content each target goes through.
struct CrashScript {
  std::vector<std::pair<std::string, bj::object>> calls;            ///< tool and arguments, in order
  std::array<std::vector<std::optional<std::string>>, 4> versions;  ///< per target; absent: no file
  std::vector<std::size_t> target_of;                               ///< the target each call changes
};

CrashScript make_crash_script(std::mt19937& random, const testing::ProjectDir& dir, std::size_t calls) {
  CrashScript script;
  for (std::size_t t = 0; t < kCrashTargets.size(); ++t) {
    std::optional<std::string> initial;
    if (kCrashTargets[t] != "fresh.txt") {
      initial.emplace();
      for (std::size_t i = 0; i < kCrashLines; ++i) *initial += crash_line(i, 0);
      dir.file(kCrashTargets[t], *initial);
    }
    script.versions[t].push_back(std::move(initial));
  }
  for (std::size_t c = 0; c < calls; ++c) {
    const std::size_t t = random() % kCrashTargets.size();
    const std::optional<std::string>& current = script.versions[t].back();
    bj::object arguments;
    arguments["path"] = kCrashTargets[t];
    std::string next;
    if (current && random() % 3 != 0) {
      // An edit of one line, found by its current text.
      const auto lines = static_cast<std::size_t>(std::count(current->begin(), current->end(), '\n'));
      const std::size_t line = random() % lines;
      const std::size_t at = current->find("line " + std::to_string(line) + " =");
      const std::size_t end = current->find('\n', at) + 1;
      const std::string replacement = crash_line(line, static_cast<std::uint32_t>(random()));
      arguments["old_text"] = current->substr(at, end - at);
      arguments["new_text"] = replacement;
      next = current->substr(0, at) + replacement + current->substr(end);
      script.calls.emplace_back("edit_file", std::move(arguments));
    } else {
      // A whole new content, of another length.
      const std::uint32_t value = static_cast<std::uint32_t>(random());
      const std::size_t lines = kCrashLines / 2 + random() % kCrashLines;
      for (std::size_t i = 0; i < lines; ++i) next += crash_line(i, value);
      arguments["content"] = next;
      script.calls.emplace_back("write_file", std::move(arguments));
    }
    script.versions[t].push_back(std::move(next));
    script.target_of.push_back(t);
  }
  return script;
}

/// The child: runs the script, telling the parent through `report` after each call.
[[noreturn]] void run_crash_child(const CrashScript& script, const FileToolContext& context, int report) {
  for (std::size_t c = 0; c < script.calls.size(); ++c) {
    auto output = dispatch_file_tool(context, script.calls[c].first, bj::value(script.calls[c].second), {});
    if (!output) {
      const std::string message = std::string(1, static_cast<char>(kChildFailed)) + output.error().message;
      [[maybe_unused]] auto written = ::write(report, message.data(), message.size());
      ::_exit(2);
    }
    const auto target = static_cast<unsigned char>(script.target_of[c]);
    if (::write(report, &target, 1) != 1) ::_exit(3);
  }
  ::_exit(0);
}

/// Returns once a temporary file shows anywhere below `project`, or after two seconds.
void wait_for_temporary_file(const fs::path& project) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(project, error), end; !error && it != end; it.increment(error)) {
      if (it->path().extension() == ".qm-tmp") return;
    }
  }
}

TEST(CrashSafetyTest, AWriterKilledAtRandomMomentsLeavesEveryFileOldOrNewAndWhole) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::ProjectDir dir;
    common::os::testing::TempDir data;
    const CrashScript script = make_crash_script(random, dir, 40);
    const FileToolContext context{dir.project().string(), data.path(), ToolAccess::Free, false};

    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      ::close(pipe_ends[0]);
      run_crash_child(script, context, pipe_ends[1]);
    }
    ::close(pipe_ends[1]);

    // Let a random number of calls complete, then kill at a random moment of the next ones.
    std::vector<unsigned char> reports;
    const std::size_t wait_for = random() % 5;
    unsigned char byte = 0;
    while (reports.size() < wait_for && ::read(pipe_ends[0], &byte, 1) == 1) {
      reports.push_back(byte);
      if (byte == kChildFailed) break;
    }
    // Every other round aims at the moment a new content waits beside its target.
    if (round % 2 == 1) wait_for_temporary_file(dir.project());
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (round % 2 == 1 ? 3'000 : 20'000)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    while (::read(pipe_ends[0], &byte, 1) == 1) reports.push_back(byte);
    ::close(pipe_ends[0]);

    const auto failure = std::find(reports.begin(), reports.end(), kChildFailed);
    ASSERT_EQ(failure, reports.end()) << "a call failed: " << std::string(failure + 1, reports.end());
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";

    // A target whose call had not been reported may hold either side of that call.
    std::array<std::size_t, 4> done{};
    for (unsigned char target : reports) ++done.at(target);
    for (std::size_t t = 0; t < kCrashTargets.size(); ++t) {
      SCOPED_TRACE(std::string(kCrashTargets[t]));
      const fs::path path = dir.at(kCrashTargets[t]);
      const std::optional<std::string> on_disk =
          fs::exists(path) ? std::optional(common::os::testing::read_plain(path)) : std::nullopt;
      const auto& versions = script.versions[t];
      const bool is_old = on_disk == versions.at(done[t]);
      const bool is_new = done[t] + 1 < versions.size() && on_disk == versions[done[t] + 1];
      EXPECT_TRUE(is_old || is_new) << "after " << done[t]
                                    << " calls: " << (on_disk ? std::to_string(on_disk->size()) + " bytes" : "no file");
    }

    // Nothing else is in the project but folders and temporary files of the targets.
    for (const auto& entry : fs::recursive_directory_iterator(dir.project())) {
      const std::string name = entry.path().filename();
      if (entry.is_directory() || entry.path().extension() != ".qm-tmp") continue;
      EXPECT_TRUE(name.starts_with('.')) << name;
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir.project())) {
      if (entry.is_directory() || entry.path().extension() == ".qm-tmp") continue;
      const fs::path relative = fs::relative(entry.path(), dir.project());
      EXPECT_NE(std::find(kCrashTargets.begin(), kCrashTargets.end(), relative.string()), kCrashTargets.end())
          << relative;
    }
    // A blob that reached its name is whole.
    const fs::path store = data.path() / "saved-changes";
    if (!fs::exists(store)) continue;
    for (const auto& entry : fs::directory_iterator(store)) {
      if (entry.path().extension() != ".gz") continue;
      auto text = read_change_blob(store, entry.path().stem().string());
      EXPECT_TRUE(text.has_value()) << entry.path().filename() << ": " << text.error().message;
    }
  }
}

}  // namespace
}  // namespace brackmoor::files
