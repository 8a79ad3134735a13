// The saved-changes store as a subsystem: the saved-changes role (change
// texts and activity details written aside) and the host methods that read
// them back and restore a change.
#pragma once

#include "app-core/core/saved_change_host.h"
#include "engine/subsystem_start.h"

#include <filesystem>

namespace brackmoor::engine::host {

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

/// The saved changes' registration.
core::Subsystem saved_change_subsystem(const SubsystemStart& start);

}  // namespace brackmoor::engine::host
