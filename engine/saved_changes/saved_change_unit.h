// The saved-changes store as a unit: the saved-changes role (change
// texts and activity details written aside) and the host methods that read
// them back and restore a change.
#pragma once

#include "app-core/core/saved_change_host.h"
#include "common/async/guarded.h"
#include "engine/unit/unit_context.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::engine::saved_changes_unit {

/// The saved-changes store's folder, which the unit provides: change texts,
/// activity details and, in its "images" folder, the saved images.
struct SavedChangesFolder {
  std::filesystem::path path;
};

/// Which cloud edit a changed file belongs to, as the unit that keeps the
/// cloud edits answers it: bound once, by that unit, after this one opened.
class CloudEditsReach {
 public:
  /// The chat's cloud edit of `path` (a file of the working folder), if any.
  using Finder = std::function<std::optional<std::string>(std::string_view chat_id, std::string_view working_folder,
                                                          std::string_view path)>;

  /// Binds the finder; a second binding is ignored.
  void bind(Finder finder) {
    const auto held = finder_.lock();
    if (!*held) *held = std::move(finder);
  }
  /// The bound finder; none while unbound.
  Finder finder() const { return *finder_.lock(); }

 private:
  mutable common::async::Guarded<Finder> finder_;
};

/// Serves the saved-changes role over the store's folder.
class SavedChangeRole final : public core::SavedChangeHost {
 public:
  SavedChangeRole(std::filesystem::path store, std::shared_ptr<const CloudEditsReach> cloud_edits)
      : store_(std::move(store)), cloud_edits_(std::move(cloud_edits)) {}

  // core::SavedChangeHost
  Status store_change_texts(bj::value& change) override;
  Status activity_detail_preview(bj::value& activity) override;
  /// No cloud edit while nothing keeps them.
  std::optional<std::string> cloud_edit_id_for_change(std::string_view chat_id, std::string_view working_folder,
                                                      std::string_view path) override;

 private:
  std::filesystem::path store_;
  std::shared_ptr<const CloudEditsReach> cloud_edits_;
};

/// The saved changes' unit: the store's folder is "saved-changes" in the data folder.
Task<Result<core::Unit>> open_saved_change_unit(const UnitContext& context);

}  // namespace brackmoor::engine::saved_changes_unit
