// The host's store of the texts of changes and activity details.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::core {

/// Saved change texts as the core reaches them.
class SavedChangeHost {
 public:
  /// The role's name, as the host's lock check says it.
  static constexpr std::string_view kRoleName = "saved_changes";

  virtual ~SavedChangeHost() = default;
  /// Saves the change's texts aside and leaves the change referring to them.
  virtual Status store_change_texts(bj::value& change) = 0;
  /// Shortens the activity's details to the preview a chat keeps.
  virtual Status activity_detail_preview(bj::value& activity) = 0;
  /// The chat's cloud edit the changed file belongs to, when any; by
  /// default no cloud edits are kept, so no change belongs to one.
  virtual std::optional<std::string> cloud_edit_id_for_change(std::string_view chat_id, std::string_view working_folder,
                                                              std::string_view path);
};

inline std::optional<std::string> SavedChangeHost::cloud_edit_id_for_change(std::string_view, std::string_view,
                                                                            std::string_view) {
  return std::nullopt;
}

}  // namespace brackmoor::core
