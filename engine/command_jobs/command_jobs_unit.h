// Command jobs as a unit: the command tools' family, the command jobs
// role (a chat's jobs stopped, the question whether any runs), the
// desktop's "command-list" and "command-stop", and the manager's close when
// the engine ends.
#pragma once

#include "app-core/core/command_job_host.h"
#include "app-core/core/unit.h"
#include "engine/unit/unit_context.h"

#include <memory>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::files {
class CommandJobManager;
}  // namespace brackmoor::files

namespace brackmoor::engine::command_jobs_unit {

using common::async::Task;

inline constexpr const char* kChooseChatText = "Choose a chat first.";
inline constexpr const char* kCommandStopWorkerFailedText = "Command stop worker failed.";

/// Serves the command jobs role over the manager.
class CommandJobRole final : public core::CommandJobHost {
 public:
  /// `blocking_pool` outlives the role.
  CommandJobRole(std::shared_ptr<files::CommandJobManager> manager, common::async::BlockingPool* blocking_pool)
      : manager_(std::move(manager)), blocking_pool_(blocking_pool) {}

  // core::CommandJobHost
  /// Stops the chat's jobs and waits up to 5 s for each; other chats' jobs run on.
  Task<void> stop_command_jobs(std::string chat_id) override;
  /// Removes the records and logs of the chats' jobs on the blocking pool.
  Task<void> remove_chat_command_jobs(std::vector<std::string> chat_ids) override;
  bool command_jobs_running(std::optional<std::string> project_id) override;

 private:
  std::shared_ptr<files::CommandJobManager> manager_;
  common::async::BlockingPool* blocking_pool_;
};

/// The registration over the manager that application start opened, its
/// blocking work on `blocking_pool`, its start's sweep of deleted chats'
/// records over the core of `cell`; without a manager (the method list) it
/// registers only the two host methods' names.
core::Unit make_command_jobs_unit(std::shared_ptr<files::CommandJobManager> manager,
                                  common::async::BlockingPool* blocking_pool,
                                  std::shared_ptr<core::CoreHandleCell> cell = {});

/// The unit: it opens the command jobs' store (a folder that is not the
/// engine's own ends the start) and provides the manager and the command
/// tools, which the project work board's verification tools run through.
Task<Result<core::Unit>> open_command_jobs_unit(const UnitContext& context);

}  // namespace brackmoor::engine::command_jobs_unit
