/*
 * Opening the unit creates one history service, publishes it together with the checkpoint role,
 * and registers two host methods and a tool family. Checkpoints from the role, desktop operations
 * and tool calls all end in handle_local_history_action, which makes the app lock check.
 * Configuring does not touch the service: it returns an effect that carries the new setting to the
 * core.
 */
#include "engine/local_history/local_history_unit.h"

#include "app-core/core/git_lookups.h"
#include "engine/local_history/project_history_tool.h"
#include "engine/local_history/worktree_records.h"
#include "engine/unit/unit_spec.h"

#include <utility>

namespace brackmoor::engine::local_history_unit {

// Looks at the checkout and the setting first, because the shared entry would answer a checkpoint
// of a disabled project with an error, whereas the caller here gets plain success.
Task<common::Status> LocalHistoryRole::checkpoint_local_history(core::ProjectRef project, std::string first,
                                                                std::string second) {
  auto checkout = load_managed_checkout(service_->root, project);
  if (!checkout) co_return std::unexpected(std::move(checkout.error()));
  if (!*checkout && !core::local_history_applies(*service_->core_cell, project.id)) co_return common::Status{};
  bj::object args;
  args.emplace("action", "checkpoint");
  // The second text leads: "c1" and "Before" make "Before chat c1".
  args.emplace("message", second + " chat " + first);
  auto taken = co_await handle_local_history_action(service_, std::move(project), std::move(args));
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  co_return common::Status{};
}

Task<Result<core::HostActionOutcome>> history_operation(LocalHistoryHandle service, bj::object args,
                                                        core::HostActionContext context) {
  if (!context.project) co_return std::unexpected(common::CoreError::invalid(kChooseProjectText));
  // Assigned, not emplaced, so that a "_sourceChatId" already in the arguments is overwritten;
  // emplace would keep the old value.
  args["_sourceChatId"] = context.chat_id ? bj::value(*context.chat_id) : bj::value(nullptr);
  auto answer = co_await handle_local_history_action(std::move(service), std::move(*context.project), std::move(args));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return core::HostActionOutcome{.value = std::move(*answer), .effects = {}};
}

Result<core::HostActionOutcome> history_configure(const bj::object& args) {
  const bj::value* enabled = args.if_contains("enabled");
  // Only a real boolean is taken: 1 or "true" is refused.
  if (!enabled || !enabled->is_bool()) return std::unexpected(common::CoreError::invalid(kChooseHistoryEnabledText));
  bj::object setting;
  setting.emplace("enabled", enabled->get_bool());
  // The setting is copied here because the effect below moves it.
  core::HostActionOutcome outcome{.value = setting, .effects = {}};
  outcome.effects.emplace_back(core::SettingEffect{.name = "localHistory", .value = std::move(setting)});
  return outcome;
}

core::Unit make_local_history_unit(LocalHistoryHandle service) {
  core::Unit unit;

  core::HostMethodRow operation;
  operation.name = "history-operation";
  // A locked app is refused by the handler itself, with kUnlockToViewHistoryText.
  operation.own_lock_refusal = true;
  // The handler keeps its own shared handle and copies it for each call, so a request still
  // running keeps the service alive.
  operation.handler = [service](bj::object args, core::HostActionContext context) {
    return history_operation(service, std::move(args), std::move(context));
  };
  unit.host_methods.push_back(std::move(operation));

  core::HostMethodRow configure;
  configure.name = "history-configure";
  configure.own_lock_refusal = true;
  configure.handler = [](bj::object args, core::HostActionContext) -> Task<Result<core::HostActionOutcome>> {
    co_return history_configure(args);
  };
  unit.host_methods.push_back(std::move(configure));

  core::ToolFamilyRow family;
  // Offered at "read" access: the tool itself refuses a read-only checkpoint.
  family.tools.push_back(core::ToolTraits{.name = kProjectHistoryTool,
                                          .read_only = true,
                                          .needs_approval = false,
                                          .offer = core::ToolOffer::Always});
  family.provider = std::make_shared<ProjectHistoryTool>(std::move(service));
  unit.tool_families.push_back(std::move(family));
  return unit;
}

Task<Result<core::Unit>> open_local_history_unit(const UnitContext& context) {
  LocalHistoryHandle service =
      open_local_history_service(context.data_dir, context.core_cell, context.privacy_lock, *context.blocking_pool);
  // The list is built in full before the loop starts, so both services are provided even when the
  // first fails; the first failure is then returned.
  for (Status provided : {context.provide(service),
                          context.provide<core::LocalHistoryHost>(std::make_shared<LocalHistoryRole>(service))}) {
    if (!provided) co_return std::unexpected(std::move(provided.error()));
  }
  co_return make_local_history_unit(std::move(service));
}


std::vector<UnitSpec> local_history_unit_specs() {
  // Names the same two types that open_local_history_unit provides; keep the two in step.
  return {{.name = "local history",
           .open = open_local_history_unit,
           .provides = services<LocalHistoryService, core::LocalHistoryHost>()}};
}

}  // namespace brackmoor::engine::local_history_unit
