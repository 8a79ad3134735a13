// The project-memory unit over a real core: each of its commands is gated
// by start-up and the app lock, and reaches the memory command of its name
// with the request's arguments.
#include "app-core/memory/project_memory_unit.h"

#include "app-core/core/dispatch.h"
#include "app-core/core/tests/support/core_test.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

// The fixture replaces the host's memory operation with a recorder, so each test can see which
// calls got through the command layer and with what. The core runs with the project-memory unit as
// its one listed unit.
class MemoryUnitTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    host->chat_index.on_project_memory_operation = [this](std::string_view operation, std::string_view project_id,
                                                          std::string_view, const std::vector<Chat>&,
                                                          const bj::object& args) -> Result<bj::value> {
      // One call becomes one line of operation, project id and arguments as JSON text, for example
      // `list p1 {"projectId":"p1","offset":2}`. A single comparison therefore covers the call,
      // its arguments and the order of calls.
      operations.push_back(std::string(operation) + " " + std::string(project_id) + " " +
                           common::json::to_string(args));
      return bj::value(bj::object{{"records", bj::array()}});
    };
    units = {project_memory_unit()};
    core = open_sample();
  }

  std::vector<std::string> operations;
  std::shared_ptr<AppCore> core;
};

TEST_F(MemoryUnitTest, EachCommandIsRefusedBeforeStartUpAndWhileLocked) {
  expect_refused_before_start_and_while_locked(core,
                                               {"project-memory-list", "project-memory-save", "project-memory-delete",
                                                "project-memory-search", "project-memory-settings"},
                                               R"({"projectId":"p1"})");
  // An empty recorder shows that a refusal comes before the memory operation, not after it has
  // run.
  EXPECT_TRUE(operations.empty());
}

TEST_F(MemoryUnitTest, EachCommandRunsTheMemoryCommandOfItsName) {
  mark_ready(*core);
  for (const char* method : {"project-memory-list", "project-memory-save", "project-memory-delete",
                             "project-memory-search", "project-memory-settings"}) {
    SCOPED_TRACE(method);
    // The argument is a JSON array, so it has no "projectId" to read. Getting "Select a project"
    // back shows that the command passed the start-up and lock gates and failed on its own
    // argument check.
    auto refused = call_command(core, method, "[1]");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Select a project");
  }
  ASSERT_TRUE(call_command(core, "project-memory-list", R"({"projectId":"p1","offset":2})"));
  ASSERT_TRUE(call_command(core, "project-memory-settings", R"({"projectId":"p1"})"));
  // The operation is the command name without "project-memory-". The list holds just these two
  // entries, so the five calls refused above never reached the recorder.
  EXPECT_EQ(operations, (std::vector<std::string>{R"(list p1 {"projectId":"p1","offset":2})",
                                                  R"(settings p1 {"projectId":"p1"})"}));
}

}  // namespace
}  // namespace brackmoor::core
