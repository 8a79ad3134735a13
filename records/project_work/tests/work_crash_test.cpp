// A writer process killed with SIGKILL at random moments while it creates
// reports and changes items: the file it leaves passes the integrity check
// and holds every report whole or not at all.
#include "records/project_work/work_changes.h"
#include "records/project_work/work_reports.h"

#include "records/project_work/tests/board_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

namespace brackmoor::records {
namespace {

constexpr int kFindings = 5;

/// The child's loop: one report of five new items, then a change of its
/// first item, each commit announced by one byte on `done`. Never returns.
[[noreturn]] void write_until_killed(const std::filesystem::path& data, int round, int done) {
  auto store = open_project_work_store(data);
  if (!store) ::_exit(2);
  for (int i = 0;; ++i) {
    const std::string tag = std::to_string(round) + "-" + std::to_string(i);
    std::string request = R"({"projectId":"p1","title":"R)" + tag + R"(","findings":[)";
    for (int k = 0; k < kFindings; ++k) {
      request += std::string(k ? "," : "") + R"({"title":"f)" + tag + "-" + std::to_string(k) + R"(","details":")" +
                 std::string(200, 'd') + "\"}";
    }
    auto created = create_work_report(**store, testing::json(request + "]}"));
    if (!created) ::_exit(3);
    const std::string ref(created->at("items").as_array()[0].at("ref").as_string());
    const boost::json::value patch = testing::json(R"({"status":"in_progress","note":"n"})");
    if (!update_work_item(**store, "p1", ref, &patch, "model", "", std::nullopt, nullptr, false)) ::_exit(4);
    if (::write(done, "x", 1) != 1) ::_exit(5);
  }
}

TEST(WorkBoardCrash, AKilledWriterLeavesEveryReportWholeOrAbsent) {
  common::os::testing::TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 12; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      write_until_killed(data, round, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // Kill after a random number of commits, somewhere inside the next one.
    const int commits = 1 + static_cast<int>(random() % 4);
    char byte = 0;
    for (int seen = 0; seen < commits; ++seen) ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1) << "writer died early";
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ::close(pipe_fds[0]);
  }
  const std::filesystem::path database = data / kProjectWorkFileName;
  EXPECT_EQ(common::sqlite::testing::sqlite_cli_output(database, "PRAGMA integrity_check"), "ok\n");
  // Every report holds all its items; every item's history matches its revision.
  EXPECT_EQ(common::sqlite::testing::sqlite_cli_output(
                database,
                "SELECT count(*) FROM reports WHERE (SELECT count(*) FROM report_items WHERE report_id=reports.id) != 5;"
                "SELECT count(*) FROM items WHERE revision != (SELECT count(*) FROM history WHERE item_id=items.id);"
                "SELECT count(*) FROM items WHERE id NOT IN (SELECT item_id FROM report_items);"
                "SELECT (SELECT count(*) FROM reports) >= 12;"),
            "0\n0\n0\n1\n");
}

}  // namespace
}  // namespace brackmoor::records
