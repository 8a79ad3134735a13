// The models' three command tools as a tool family: their definitions, the
// chat's access, the user's approval of each command, the tie between the
// call's cancellation and its job, and the job's events sent to the chat.
#pragma once

#include "app-core/core/tool_provider.h"
#include "common/errors/core_error.h"

#include <memory>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::files {
class CommandJobManager;
}  // namespace brackmoor::files

namespace brackmoor::engine::command_jobs_unit {

namespace bj = boost::json;
using common::Result;
using common::async::Task;

inline constexpr const char* kUnknownCommandToolText = "Unknown command tool.";
inline constexpr const char* kCommandWorkerStoppedText = "Command worker stopped unexpectedly.";

inline constexpr std::string_view kRunCommandTool = "run_command";
inline constexpr std::string_view kCommandStatusTool = "command_status";
inline constexpr std::string_view kCommandStopTool = "command_stop";

/// "run_command", "command_status" and "command_stop" over the engine's one
/// command job manager.
class CommandToolProvider final : public core::ToolProvider {
 public:
  /// Runs the manager's blocking work on `blocking_pool`, which must outlive every call.
  CommandToolProvider(std::shared_ptr<files::CommandJobManager> manager, common::async::BlockingPool& blocking_pool);

  // core::ToolProvider
  /// The three definitions, the same for every scope.
  bj::array definitions(const core::ToolScope& scope) override;
  /// Checks the name and the chat's access, asks the user to approve a
  /// command at "ask" and "workspace", and starts, polls or stops the job;
  /// the answer is the job's record.
  Task<Result<core::ToolOutcome>> call(std::string name, bj::value arguments, core::ToolCallContext context) override;

 private:
  std::shared_ptr<files::CommandJobManager> manager_;
  common::async::BlockingPool& blocking_pool_;
};

}  // namespace brackmoor::engine::command_jobs_unit
