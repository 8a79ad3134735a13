/*
 * Declares the project work board as a unit and opens it from the services it names. Opening asks
 * the context for the record stores and the command tool provider, builds the host methods, then
 * adds the tool family if the project work store exists. The tools receive the whole set of stores
 * because checks and updates also use the evidence store, while the host methods receive the
 * project work store alone.
 */
#include "engine/project_work/project_work_unit.h"

#include "app-core/core/app_core.h"
#include "app-core/core/readers.h"
#include "engine/command_jobs/command_tools.h"
#include "engine/link/window_events.h"
#include "engine/project_work/project_work_actions.h"
#include "engine/project_work/project_work_tools.h"
#include "engine/unit/unit_spec.h"
#include "records/record_stores/record_stores.h"
#include "services/lock/app_lock.h"

#include <utility>

namespace brackmoor::engine::project_work_unit {

Task<Result<core::Unit>> open_project_work_unit(const UnitContext& context) {
  auto stores = context.need<records::RecordStores>();
  // A service that cannot be had fails the opening. A null pointer inside a successful answer does
  // not, which is why the stores are tested again further down.
  if (!stores) co_return std::unexpected(std::move(stores.error()));
  auto command_tools = context.need<command_jobs_unit::CommandToolProvider>();
  if (!command_tools) co_return std::unexpected(std::move(command_tools.error()));
  core::Unit unit;
  ProjectWorkActionParts parts;
  if (*stores) parts.store = (*stores)->project_work;
  parts.blocking_pool = context.blocking_pool;
  parts.link = context.link;
  parts.privacy_lock = context.privacy_lock;
  auto emitter = std::make_shared<WindowEventEmitter>(
      context.link, EventHooks{.is_app_locked = context.app_lock_probe(), .forward_questions_to_pets = {}});
  // The callback shares ownership of the emitter, so the emitter lives as long as the host methods
  // keep the callback. It must be set before the parts are moved away on the next statement.
  parts.emit_event = [emitter](bj::value event) { emitter->emit(std::move(event)); };
  unit.host_methods = project_work_host_methods(std::move(parts));
  // Not an error: the unit opens with its host methods and an empty list of tool families.
  if (!*stores || !(*stores)->project_work) co_return unit;

  // The core is fetched from the cell at each lookup, so the unit can be opened before a core
  // exists. Until then a lookup finds nothing.
  records::SavedResultLookup lookup = [cell = context.core_cell](std::string_view project_id,
                                                                 std::string_view result_id) -> std::optional<bj::value> {
    if (!cell) return std::nullopt;
    auto core = cell->application_core();
    if (!core) return std::nullopt;
    return core::project_tool_result(**core, project_id, result_id);
  };
  core::ToolFamilyRow family;
  for (std::string_view name : kProjectWorkToolNames) {
    // Offered at every access: the destructive tools answer a read-only chat
    // themselves, and the verification tools leave access to the command tools.
    family.tools.push_back(core::ToolTraits{.name = std::string(name),
                                            .read_only = true,
                                            .needs_approval = is_destructive_project_work_tool(name)});
  }
  family.provider = std::make_shared<ProjectWorkTools>(*stores, std::move(lookup), std::move(*command_tools),
                                                       *context.blocking_pool);
  unit.tool_families.push_back(std::move(family));
  co_return unit;
}


std::vector<UnitSpec> project_work_unit_specs() {
  // The needs name the same two types that the open function asks its context for; change both
  // together.
  return {{.name = "project work board",
           .open = open_project_work_unit,
           .needs = services<records::RecordStores, command_jobs_unit::CommandToolProvider>()}};
}

}  // namespace brackmoor::engine::project_work_unit
