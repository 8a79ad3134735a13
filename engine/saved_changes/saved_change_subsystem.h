// The saved-changes store as a subsystem: the saved-changes role (change
// texts and activity details written aside) and the host methods that read
// them back and restore a change.
#pragma once

#include "app-core/core/saved_change_host.h"
#include "engine/unit/unit_context.h"

#include <filesystem>

namespace brackmoor::engine::host {

/// The saved-changes store's folder, which the unit provides: change texts,
/// activity details and, in its "images" folder, the saved images.
struct SavedChangesFolder {
  std::filesystem::path path;
};

/// Serves the saved-changes role over the store's folder.
class SavedChangeRole final : public core::SavedChangeHost {
 public:
  explicit SavedChangeRole(std::filesystem::path store) : store_(std::move(store)) {}

  // core::SavedChangeHost
  Status store_change_texts(bj::value& change) override;
  Status activity_detail_preview(bj::value& activity) override;

 private:
  std::filesystem::path store_;
};

/// The saved changes' unit: the store's folder is "saved-changes" in the data folder.
Task<Result<core::Subsystem>> open_saved_change_unit(const UnitContext& context);

}  // namespace brackmoor::engine::host
