// The command jobs unit's start sweep of deleted chats' job records, over a
// core whose workspace and archive keep some chats: started by the unit's
// start hook, waited for by its shutdown before the manager closes.
#include "app-core/core/tests/support/gone_chats.h"
#include "engine/command_jobs/command_jobs_unit.h"
#include "files/jobs/job_manager.h"
#include "files/jobs/job_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace brackmoor::engine::command_jobs_unit {
namespace gone_chat_jobs_test {

namespace fs = std::filesystem;

class GoneChatJobsTest : public core::testing::GoneChatsTest {
 protected:
  /// A finished job's record and log of the chat.
  void stored(const std::string& id, const std::string& chat) {
    files::JobRecord record;
    record.id = id;
    record.chat_id = chat;
    record.project_id = "p1";
    record.command = "true";
    record.status = files::JobStatus::Completed;
    record.started_at = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(files::write_job_record(data / "command-jobs", record));
    std::ofstream(data / ("command-jobs/" + id + ".log")) << "output";
  }
  std::set<std::string> left() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(data / "command-jobs"))
      names.insert(entry.path().filename().string());
    return names;
  }
};

TEST_F(GoneChatJobsTest, TheStartHookSweepsTheRecordsOfGoneChatsAndTheShutdownWaitsForIt) {
  auto core = open_kept();
  auto manager = *files::CommandJobManager::open(files::CommandJobSettings{.data_folder = data.path()});
  stored("00000000-0000-4000-8000-000000000001", "gone");
  stored("00000000-0000-4000-8000-000000000002", "kept");
  stored("00000000-0000-4000-8000-000000000003", "archived");
  auto cell = std::make_shared<core::CoreHandleCell>();
  ASSERT_TRUE(cell->bind_application_core(core));

  core::Unit unit = make_command_jobs_unit(manager, &runtime.blocking_pool(), cell);
  ASSERT_TRUE(unit.hooks.started && unit.hooks.shutdown);
  ASSERT_TRUE(run(unit.hooks.started()));
  run(unit.hooks.shutdown());
  EXPECT_EQ(left(), (std::set<std::string>{
                        "00000000-0000-4000-8000-000000000002.json", "00000000-0000-4000-8000-000000000002.log",
                        "00000000-0000-4000-8000-000000000003.json", "00000000-0000-4000-8000-000000000003.log"}));
}

}  // namespace gone_chat_jobs_test
}  // namespace brackmoor::engine::command_jobs_unit
