#include "engine/command_jobs/command_jobs_unit.h"

#include "app-core/core/shell_command_check.h"
#include "common/async/offload.h"
#include "common/errors/internal_failure.h"
#include "common/json/json.h"
#include "engine/command_jobs/command_tools.h"
#include "engine/unit/unit_spec.h"
#include "files/jobs/job_manager.h"

#include <boost/json/array.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace brackmoor::engine::command_jobs_unit {

namespace {

using common::CoreError;

/// How long the engine's end waits for the jobs it stops.
constexpr auto kCloseWait = std::chrono::milliseconds(5'000);
constexpr auto kListStopWait = std::chrono::milliseconds(5'000);

using Manager = std::shared_ptr<files::CommandJobManager>;

Task<Result<core::HostActionOutcome>> command_list(Manager manager, common::async::BlockingPool* pool,
                                                   core::HostActionContext context) {
  if (!context.chat_id) co_return std::unexpected(CoreError::invalid(kChooseChatText));
  // Named first: g++ 12 destroys a by-value lambda temporary of a co_await twice.
  auto list = [manager, chat = *context.chat_id] { return manager->list_chat(chat); };
  const std::vector<files::JobRecord> jobs = co_await common::async::offload(*pool, std::move(list));
  bj::array listed;
  listed.reserve(jobs.size());
  for (const files::JobRecord& job : jobs) listed.push_back(files::job_record_json(job));
  co_return core::HostActionOutcome{.value = std::move(listed), .effects = {}};
}

Task<Result<core::HostActionOutcome>> command_stop(Manager manager, common::async::BlockingPool* pool, bj::object args,
                                                   core::HostActionContext context) {
  std::string id(common::json::text_member(args, "id"));
  if (!context.chat_id) co_return std::unexpected(CoreError::invalid(kChooseChatText));
  auto find = [manager, id = std::move(id), chat = *context.chat_id] { return manager->find(id, chat); };
  std::optional<std::expected<files::FoundCommandJob, files::FileError>> found;
  try {
    found = co_await common::async::offload(*pool, std::move(find));
  } catch (const boost::system::system_error&) {
    // The wait was aborted: the pool stopped before the worker ran.
  } catch (...) {
    // The worker ended abnormally: reported, and answered as lost.
    common::report_exception(std::current_exception());
  }
  if (!found) co_return std::unexpected(CoreError::service(kCommandStopWorkerFailedText));
  if (!*found) co_return std::unexpected(CoreError::service(std::move(found->error().message)));
  files::JobRecord record;
  if (auto* stored = std::get_if<files::JobRecord>(&**found)) {
    record = std::move(*stored);
  } else {
    files::CommandJobPtr job = std::get<files::CommandJobPtr>(std::move(**found));
    files::CommandJobManager::stop(job, false);
    co_await files::CommandJobManager::wait(job, kListStopWait, std::nullopt);
    record = files::CommandJobManager::snapshot(*job);
  }
  co_return core::HostActionOutcome{.value = files::job_record_json(record), .effects = {}};
}

/// Closes the manager: every job stopped, at most 5 s for them, then what
/// they left behind ended.
Task<void> close_command_jobs(Manager manager, common::async::BlockingPool* pool) {
  (void)co_await manager->close(kCloseWait);
  auto end_leftovers = [manager] { manager->end_leftover_processes(); };
  try {
    co_await common::async::offload(*pool, std::move(end_leftovers));
  } catch (const boost::system::system_error&) {
    // A pool that stopped first leaves the groups to the engine's own end.
  } catch (...) {
    common::report_exception(std::current_exception());
  }
}

}  // namespace

Task<void> CommandJobRole::stop_command_jobs(std::string chat_id) { co_await manager_->shutdown_chat(std::move(chat_id)); }

bool CommandJobRole::command_jobs_running(std::optional<std::string> project_id) {
  return manager_->has_running(project_id);
}

core::Unit make_command_jobs_unit(Manager manager, common::async::BlockingPool* pool) {
  core::Unit unit;
  // The desktop's two names are the unit's whatever it opened, so that the
  // method list sees them; only a started engine, which has the manager,
  // dispatches them.
  core::HostMethodRow list;
  list.name = "command-list";
  list.gates = core::RequestGates{.before_ready = core::BeforeReady::Yes};
  list.handler = [manager, pool](bj::object, core::HostActionContext context) {
    return command_list(manager, pool, std::move(context));
  };
  unit.host_methods.push_back(std::move(list));
  core::HostMethodRow stop;
  stop.name = "command-stop";
  stop.handler = [manager, pool](bj::object args, core::HostActionContext context) {
    return command_stop(manager, pool, std::move(args), std::move(context));
  };
  unit.host_methods.push_back(std::move(stop));
  if (!manager) return unit;

  core::ToolFamilyRow family;
  family.tools = {
      core::ToolTraits{.name = std::string(kRunCommandTool),
                       .read_only = false,
                       .needs_approval = true,
                       .records_environment = true,
                       .pre_check = core::check_shell_command},
      core::ToolTraits{.name = std::string(kCommandStatusTool),
                       .read_only = true,
                       .needs_approval = false,
                       .records_environment = true},
      core::ToolTraits{.name = std::string(kCommandStopTool), .read_only = true, .needs_approval = false},
  };
  family.provider = std::make_shared<CommandToolProvider>(manager, *pool);
  unit.tool_families.push_back(std::move(family));

  unit.hooks.shutdown = [manager, pool] { return close_command_jobs(manager, pool); };
  return unit;
}

Task<Result<core::Unit>> open_command_jobs_unit(const UnitContext& context) {
  auto open = [data = context.data_dir] { return files::CommandJobManager::open(files::CommandJobSettings{.data_folder = data}); };
  auto manager = co_await context.open_on_pool(std::move(open));
  if (!manager) co_return std::unexpected(CoreError::storage(std::move(manager.error().message)));
  if (auto provided = context.provide(*manager); !provided) co_return std::unexpected(std::move(provided.error()));
  std::shared_ptr<CommandToolProvider> tools;
  if (*manager) tools = std::make_shared<CommandToolProvider>(*manager, *context.blocking_pool);
  if (auto provided = context.provide(tools); !provided) co_return std::unexpected(std::move(provided.error()));
  // Without a manager (the method list) no role is provided, and the core's default stands.
  if (*manager) {
    if (auto provided = context.provide<core::CommandJobHost>(std::make_shared<CommandJobRole>(*manager)); !provided) {
      co_return std::unexpected(std::move(provided.error()));
    }
  }
  co_return make_command_jobs_unit(std::move(*manager), context.blocking_pool);
}


std::vector<UnitSpec> command_jobs_unit_specs() {
  return {{.name = "command jobs",
           .open = open_command_jobs_unit,
           .provides = services<files::CommandJobManager, CommandToolProvider, core::CommandJobHost>(),
           // The close sequence stops the jobs once the MCP servers are disconnected.
           .closes_after = {"MCP servers"}}};
}

}  // namespace brackmoor::engine::command_jobs_unit
