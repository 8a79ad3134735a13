/*
 * Registers the saved-connection actions with the core: a host method for the connection test, a
 * tool family for the model, and hooks for lock and shutdown. One service handle is shared by them
 * all, so the hooks act on the same service that tests and model calls run through. Opening the
 * unit takes the vault service first, since the action service is built over it.
 */
#include "engine/secret_actions/secret_actions_unit.h"

#include "engine/secret_actions/secret_action_execution.h"
#include "engine/secret_actions/secret_action_tool.h"
#include "engine/unit/unit_spec.h"

#include <utility>

namespace brackmoor::engine::secret_actions_unit {

Task<Result<core::HostActionOutcome>> vault_test_action(SecretActionServiceHandle service, bj::object args,
                                                        core::HostActionContext context) {
  if (!context.project) co_return std::unexpected(common::CoreError::invalid(core::kChooseProjectFirstText));
  const bj::value* id = args.if_contains("id");
  if (id == nullptr || !id->is_string()) co_return std::unexpected(common::CoreError::invalid(kChooseSecretText));
  // Only "id" is read from the caller's arguments. The action's own arguments are built here, so
  // an "operation" sent along is dropped and cannot turn the test into something else.
  bj::object test;
  test.emplace("operation", "test");
  SecretActionCall call{.project_id = context.project->id,
                        .project_path = context.project->root,
                        .access = "read",
                        .chat_id = std::nullopt,
                        .entry_id = std::string(id->get_string()),
                        .arguments = bj::value(std::move(test)),
                        .service = std::move(service),
                        .cancel = context.scope,
                        .approval = nullptr};
  auto testing = execute_secret_action(std::move(call));
  auto result = co_await std::move(testing);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return core::HostActionOutcome{.value = bj::value(std::move(*result)), .effects = {}};
}

core::Unit make_secret_actions_unit(SecretActionServiceHandle service) {
  core::Unit unit;
  core::HostMethodRow test;
  test.name = "vault-test";
  // The handler is a plain lambda that hands the task its own copy of the handle, so a running
  // test does not depend on the closure.
  test.handler = [service](bj::object args, core::HostActionContext context) {
    return vault_test_action(service, std::move(args), std::move(context));
  };
  unit.host_methods.push_back(std::move(test));

  core::ToolFamilyRow family;
  // Offered at every access level and never asked for by the core: the
  // service refuses by access itself and asks the user for every action.
  family.tools.push_back(core::ToolTraits{
      .name = kSecretActionTool, .read_only = true, .needs_approval = false, .offer = core::ToolOffer::Always});
  family.provider = std::make_shared<SecretActionProvider>(service);
  unit.tool_families.push_back(std::move(family));

  // Unlike the handler, this lambda is itself a coroutine and reads `service` from its closure:
  // the stored hook has to outlive the task. The permits stay open, so actions can start again
  // after unlocking.
  unit.hooks.lock = [service]() -> Task<Status> {
    if (service) stop_secret_actions(*service);
    co_return Status{};
  };
  unit.hooks.shutdown = [service]() -> Task<void> {
    if (service) service->close();
    co_return;
  };
  return unit;
}

Task<Result<core::Unit>> open_secret_actions_unit(const UnitContext& context) {
  auto vault = context.need<services::VaultService>();
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto started = context.open_here([&]() -> Result<SecretActionServiceHandle> {
    return start_secret_actions(*vault, context.privacy_lock, context.core_cell);
  });
  // A transport that could not be set up ends the opening with its error, before any row is
  // registered.
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return make_secret_actions_unit(std::move(*started));
}


std::vector<UnitSpec> secret_actions_unit_specs() {
  return {{.name = "saved-secret actions",
           .open = open_secret_actions_unit,
           .needs = services<services::VaultService>(),
           // The update service, the chain's outermost link, stops before the links under it.
           .closes_after = {"update"}}};
}

}  // namespace brackmoor::engine::secret_actions_unit
