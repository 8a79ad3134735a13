/*
 * Assembles the project work board from the engine's start parts. The host methods are built first
 * and registered even without a store; the model tools follow only when the store is there. Both
 * halves work on the same store, but this emitter serves the host methods alone: the tools send
 * their events through the emitter of each call's context.
 */
#include "engine/project_work/project_work_subsystem.h"

#include "app-core/core/app_core.h"
#include "app-core/core/readers.h"
#include "engine/project_work/project_work_actions.h"
#include "engine/project_work/project_work_tools.h"
#include "engine/window_events.h"
#include "records/record_stores/record_stores.h"
#include "services/lock/app_lock.h"

#include <utility>

namespace brackmoor::engine {

core::Subsystem project_work_subsystem(const SubsystemStart& start,
                                       std::shared_ptr<core::ToolProvider> command_tools) {
  core::Subsystem unit;
  unit.name = "project work board";
  ProjectWorkActionParts parts;
  if (start.record_stores) parts.store = start.record_stores->project_work;
  parts.blocking_pool = start.blocking_pool;
  parts.link = start.link;
  parts.privacy_lock = start.privacy_lock;
  auto emitter = std::make_shared<WindowEventEmitter>(
      start.link, EventHooks{.is_app_locked = [lock = start.privacy_lock] { return services::is_app_locked(*lock); },
                             .forward_questions_to_pets = {}});
  parts.emit_event = [emitter](bj::value event) { emitter->emit(std::move(event)); };
  unit.host_methods = project_work_host_methods(std::move(parts));
  // Without a store the unit still answers its host methods but offers no tools, so the provider
  // below is built only around a store that exists.
  if (!start.record_stores || !start.record_stores->project_work) return unit;

  // Captures the cell, not the core, so each lookup asks for the core as it is at that moment. A
  // missing cell or core reads as no saved result, not as an error.
  records::SavedResultLookup lookup = [cell = start.core_cell](std::string_view project_id,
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
  family.provider = std::make_shared<ProjectWorkTools>(start.record_stores, std::move(lookup),
                                                       std::move(command_tools), *start.blocking_pool);
  unit.tool_families.push_back(std::move(family));

  return unit;
}

}  // namespace brackmoor::engine
