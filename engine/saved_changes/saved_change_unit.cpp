/*
 * Opens the saved-changes store as a unit: it publishes the folder, a slot for the cloud-edit
 * lookup and the role that edits records, then returns the named host methods. The role and the
 * published slot share one object, so a finder bound after opening reaches a role that is already
 * in use. Until then the role answers that there is no cloud edit.
 */
#include "engine/saved_changes/saved_change_unit.h"

#include "engine/saved_changes/saved_change_actions.h"
#include "engine/saved_changes/saved_change_texts.h"
#include "engine/unit/unit_spec.h"

#include <utility>

namespace brackmoor::engine::saved_changes_unit {

// The namespace must be spelled out: the bare name would find this member function instead of the
// free one.
Status SavedChangeRole::store_change_texts(bj::value& change) { return saved_changes_unit::store_change_texts(store_, change); }

Status SavedChangeRole::activity_detail_preview(bj::value& activity) {
  return saved_changes_unit::activity_detail_preview(store_, activity);
}

std::optional<std::string> SavedChangeRole::cloud_edit_id_for_change(std::string_view chat_id,
                                                                     std::string_view working_folder,
                                                                     std::string_view path) {
  // finder() returns a copy, so the lookup below runs without holding the slot's guard. A missing
  // slot and an unbound one both end as an empty finder.
  const CloudEditsReach::Finder finder = cloud_edits_ ? cloud_edits_->finder() : CloudEditsReach::Finder();
  if (!finder) return std::nullopt;
  return finder(chat_id, working_folder, path);
}

Task<Result<core::Unit>> open_saved_change_unit(const UnitContext& context) {
  auto folder = std::make_shared<SavedChangesFolder>(SavedChangesFolder{context.data_dir / "saved-changes"});
  // A refused provide ends the opening with its error, and no unit is returned.
  if (auto provided = context.provide(folder); !provided) co_return std::unexpected(std::move(provided.error()));
  const SavedChangeServices services{.core_cell = context.core_cell,
                                     .data_dir = context.data_dir,
                                     .store = folder->path,
                                     .blocking_pool = context.blocking_pool};
  core::Unit unit;
  // One object goes both to the context and to the role; with two separate ones, a later binding
  // would never reach the role.
  auto cloud_edits = std::make_shared<CloudEditsReach>();
  if (auto provided = context.provide(cloud_edits); !provided) co_return std::unexpected(std::move(provided.error()));
  if (auto provided = context.provide<core::SavedChangeHost>(std::make_shared<SavedChangeRole>(folder->path, cloud_edits));
      !provided) {
    co_return std::unexpected(std::move(provided.error()));
  }
  using Action = Task<Result<core::HostActionOutcome>> (*)(SavedChangeServices, bj::object, core::HostActionContext);
  for (const auto& [name, action] : {std::pair<std::string_view, Action>{"activity-detail", activity_detail_action},
                                     std::pair<std::string_view, Action>{"change-preview", change_preview_action},
                                     std::pair<std::string_view, Action>{"restore-change", restore_change_action}}) {
    core::HostMethodRow row;
    row.name = name;
    // The services are copied into each handler, so they outlast this coroutine. The blocking pool
    // is only pointed to and has to live as long as the handlers.
    row.handler = [services, action](bj::object args, core::HostActionContext context) {
      return action(services, std::move(args), std::move(context));
    };
    unit.host_methods.push_back(std::move(row));
  }
  co_return unit;
}


// The provided types listed here match the three provide calls in open_saved_change_unit, and the
// two need to change together.
std::vector<UnitSpec> saved_changes_unit_specs() {
  return {{.name = "saved changes",
           .open = open_saved_change_unit,
           .provides = services<SavedChangesFolder, CloudEditsReach, core::SavedChangeHost>()}};
}

}  // namespace brackmoor::engine::saved_changes_unit
