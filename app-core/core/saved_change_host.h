// The host's store of the texts of changes and activity details.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/value.hpp>

namespace brackmoor::core {

/// Saved change texts as the core reaches them.
class SavedChangeHost {
 public:
  virtual ~SavedChangeHost() = default;
  /// Saves the change's texts aside and leaves the change referring to them.
  virtual Status store_change_texts(bj::value& change) = 0;
  /// Shortens the activity's details to the preview a chat keeps.
  virtual Status activity_detail_preview(bj::value& activity) = 0;
  /// The chat's cloud edit the changed file belongs to, when any.
  virtual std::optional<std::string> cloud_edit_id_for_change(std::string_view chat_id,
                                                              std::string_view working_folder,
                                                              std::string_view path) = 0;
};

}  // namespace brackmoor::core
