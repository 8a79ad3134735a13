/*
 * Ties the saved-changes store to the core: a role object passes record edits on to the text
 * functions with its own store folder, and a builder returns the subsystem with that role and a
 * table of named host methods. The handlers only forward to the actions, so they all work on the
 * same folder and pool.
 */
#include "engine/saved_changes/saved_change_subsystem.h"

#include "engine/saved_changes/saved_change_actions.h"
#include "engine/saved_changes/saved_change_texts.h"

#include <utility>

namespace brackmoor::engine::host {

Status SavedChangeRole::store_change_texts(bj::value& change) { return host::store_change_texts(store_, change); }

Status SavedChangeRole::activity_detail_preview(bj::value& activity) {
  return host::activity_detail_preview(store_, activity);
}

core::Subsystem saved_change_subsystem(const SubsystemStart& start) {
  const SavedChangeServices services{.core_cell = start.core_cell,
                                     .data_dir = start.data_dir,
                                     .store = start.saved_changes_dir,
                                     .blocking_pool = start.blocking_pool};
  core::Subsystem unit;
  unit.name = "saved changes";
  unit.roles.saved_changes = std::make_shared<SavedChangeRole>(start.saved_changes_dir);
  using Action = Task<Result<core::HostActionOutcome>> (*)(SavedChangeServices, bj::object, core::HostActionContext);
  for (const auto& [name, action] : {std::pair<std::string_view, Action>{"activity-detail", activity_detail_action},
                                     std::pair<std::string_view, Action>{"change-preview", change_preview_action},
                                     std::pair<std::string_view, Action>{"restore-change", restore_change_action}}) {
    core::HostMethodRow row;
    row.name = name;
    // Each handler keeps its own copy of the services and a plain function pointer, so nothing
    // refers to `start` or the loop's table later. The pool is a bare pointer and must outlive the
    // handlers.
    row.handler = [services, action](bj::object args, core::HostActionContext context) {
      return action(services, std::move(args), std::move(context));
    };
    unit.host_methods.push_back(std::move(row));
  }
  return unit;
}

}  // namespace brackmoor::engine::host
