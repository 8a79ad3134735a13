// A recording acknowledged with "recorded": true must survive the process
// being killed right after the answer. The test binary runs itself as the
// recording child (selected by an environment variable before main), kills
// it with SIGKILL at a random point and reads the ledger file afterwards.
#include "common/testing/json_text.h"
#include "records/usage_ledger/tests/support/ledger_test_support.h"
#include "records/usage_ledger/usage_ledger.h"
#include "records/usage_ledger/usage_recording.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace brackmoor::records {
namespace {

constexpr const char* kDurabilityChildVariable = "BRACKMOOR_LEDGER_DURABILITY_CHILD";
constexpr int kDurabilityRounds = 4;
constexpr std::chrono::seconds kDurabilityRoundBound{60};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) std::_Exit(3);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The child: records reports in a loop until it is killed, printing the id
// of each one acknowledged as recorded. Argument: "<data folder>|<round>".
[[noreturn]] void run_durability_child(const std::string& argument) {
  const auto bar = argument.rfind('|');
  auto ledger = open_usage_ledger(argument.substr(0, bar));
  if (!ledger) std::_Exit(2);
  const std::string round = argument.substr(bar + 1);
  for (long i = 0;; ++i) {
    const std::string id = "round-" + round + "-" + std::to_string(i);
    boost::json::object report;
    report["requestId"] = id;
    report["projectId"] = "project-" + std::to_string(i % 3);
    report["usageKind"] = "cumulative";
    report["scopeId"] = "scope-" + round;
    report["usage"] = boost::json::object{{"input_tokens", 10 * (i + 1)}, {"output_tokens", i + 1}};
    report["monetary"] = boost::json::object{{"total", 0.001 * static_cast<double>(i)}};
    auto answer = record_usage_report(**ledger, report);
    if (!answer) std::_Exit(4);
    if (answer->at("recorded").as_bool()) write_all(STDOUT_FILENO, id + "\n");
  }
}

// Runs before main, so the child never enters the test runner.
[[maybe_unused]] const bool kDurabilityChildChecked = [] {
  if (const char* argument = std::getenv(kDurabilityChildVariable)) run_durability_child(argument);
  return true;
}();

struct RecordingChild {
  pid_t pid = -1;
  int out = -1;
};

RecordingChild start_recording_child(const std::filesystem::path& folder, int round) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back(std::string(kDurabilityChildVariable) + "=" + folder.string() + "|" + std::to_string(round));
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  char* argv[] = {program.data(), nullptr};
  RecordingChild child;
  const int spawned = posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("could not start the recording child");
  }
  child.out = pipe_fds[0];
  return child;
}

// Reads the child's acknowledgements until `wanted` arrived (then kills it
// at once) or the pipe ends; everything it printed before it died counts.
std::vector<std::string> acknowledged_until_killed(RecordingChild& child, std::size_t wanted, int& status) {
  std::vector<std::string> ids;
  std::string pending;
  bool killed = false;
  const auto deadline = std::chrono::steady_clock::now() + kDurabilityRoundBound;
  char buffer[4096];
  for (;;) {
    pollfd fd{child.out, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(child.pid, SIGKILL);
      killed = true;
      ADD_FAILURE() << "the recording child did not answer in time";
      break;
    }
    const ssize_t n = ::read(child.out, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      ids.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    if (!killed && ids.size() >= wanted) {
      ::kill(child.pid, SIGKILL);
      killed = true;
    }
  }
  ::close(child.out);
  ::waitpid(child.pid, &status, 0);
  return ids;
}

TEST(UsageLedgerDurability, AcknowledgedRecordingsSurviveAKilledProcess) {
  common::os::testing::TempDir dir;
  std::mt19937 random(std::random_device{}());
  std::set<std::string> acknowledged;
  for (int round = 0; round < kDurabilityRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t wanted = std::uniform_int_distribution<std::size_t>(1, 150)(random);
    RecordingChild child = start_recording_child(dir.path(), round);
    int status = 0;
    const std::vector<std::string> ids = acknowledged_until_killed(child, wanted, status);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    ASSERT_GE(ids.size(), wanted);
    acknowledged.insert(ids.begin(), ids.end());

    const boost::json::value rows =
        testing::ledger_cli_json(dir / kUsageLedgerFileName, "SELECT json_group_array(request_id) FROM requests");
    std::set<std::string> stored;
    for (const auto& row : rows.as_array()) stored.emplace(row.as_string());
    for (const std::string& id : acknowledged) EXPECT_TRUE(stored.contains(id)) << id << " was acknowledged, then lost";
    EXPECT_EQ(testing::ledger_cli(dir / kUsageLedgerFileName, "PRAGMA integrity_check"), "ok\n");
    // Each request of a round carried 10 more input tokens of its scope's total.
    EXPECT_EQ(testing::ledger_cli(dir / kUsageLedgerFileName, "SELECT count(*) FROM requests WHERE input_tokens <> 10"),
              "0\n");
  }
  // The ledger opens and records after the crashes.
  auto ledger = open_usage_ledger(dir.path());
  ASSERT_TRUE(ledger.has_value()) << ledger.error().text();
  auto answer =
      record_usage_report(**ledger, common::testing::parse(R"({"requestId":"after","usage":{"input_tokens":1}})"));
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_TRUE(answer->at("recorded").as_bool());
  EXPECT_TRUE(close_usage_ledger(**ledger).has_value());
}

}  // namespace
}  // namespace brackmoor::records
