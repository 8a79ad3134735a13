#include "engine/command_jobs/command_jobs_unit.h"

#include "app-core/core/app_core.h"
#include "app-core/core/shell_command_check.h"
#include "app-core/mutate_projects/kept_chats.h"
#include "common/async/offload.h"
#include "common/errors/internal_failure.h"
#include "common/json/json.h"
#include "engine/command_jobs/command_tools.h"
#include "engine/unit/start_sweep.h"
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

/// The start's sweep of the records of jobs whose chat neither the
/// workspace nor an archive holds. Blocking.
std::size_t remove_jobs_of_gone_chats(core::AppCore& core, files::CommandJobManager& manager) {
  auto list = [&] { return manager.stored_job_chats(); };
  auto remove = [&](const std::set<std::string>& gone, const core::KeptChats&) {
    return manager.remove_chat_records(gone);
  };
  return core::sweep_gone_chats(core, list, remove);
}

/// Closes the manager once a sweep still running ended: every job stopped,
/// at most 5 s for them, then what they left behind ended.
Task<void> close_command_jobs(Manager manager, common::async::BlockingPool* pool, std::shared_ptr<StartSweep> sweep) {
  co_await sweep->settled();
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

Task<void> CommandJobRole::remove_chat_command_jobs(std::vector<std::string> chat_ids) {
  auto remove = [manager = manager_, chats = std::set<std::string>(chat_ids.begin(), chat_ids.end())] {
    return manager->remove_chat_records(chats);
  };
  (void)co_await common::async::offload_unless_lost(*blocking_pool_, std::move(remove));
}

bool CommandJobRole::command_jobs_running(std::optional<std::string> project_id) {
  return manager_->has_running(project_id);
}

core::Unit make_command_jobs_unit(Manager manager, common::async::BlockingPool* pool,
                                  std::shared_ptr<core::CoreHandleCell> cell) {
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

  auto sweep = std::make_shared<StartSweep>();
  unit.hooks.started = [cell, manager, pool, sweep] {
    return sweep->start(cell, pool,
                        [manager](core::AppCore& core) { return remove_jobs_of_gone_chats(core, *manager); });
  };
  unit.hooks.shutdown = [manager, pool, sweep] { return close_command_jobs(manager, pool, sweep); };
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
    if (auto provided =
            context.provide<core::CommandJobHost>(std::make_shared<CommandJobRole>(*manager, context.blocking_pool));
        !provided) {
      co_return std::unexpected(std::move(provided.error()));
    }
  }
  co_return make_command_jobs_unit(std::move(*manager), context.blocking_pool, context.core_cell);
}


std::vector<UnitSpec> command_jobs_unit_specs() {
  return {{.name = "command jobs",
           .open = open_command_jobs_unit,
           .provides = services<files::CommandJobManager, CommandToolProvider, core::CommandJobHost>(),
           // The close sequence stops the jobs once the MCP servers are disconnected.
           .closes_after = {"MCP servers"}}};
}

}  // namespace brackmoor::engine::command_jobs_unit
