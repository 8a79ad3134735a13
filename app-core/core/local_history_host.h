// The host's local history of project files.
#pragma once

#include "app-core/core/chat_workspace.h"
#include "app-core/core/core_names.h"

#include <string>
#include <string_view>

namespace brackmoor::core {

/// Local history as the core reaches it.
class LocalHistoryHost {
 public:
  /// The role's name, as the host's lock check says it.
  static constexpr std::string_view kRoleName = "local_history";

  virtual ~LocalHistoryHost() = default;
  /// Records a checkpoint of the project's files.
  virtual Task<Status> checkpoint_local_history(ProjectRef project, std::string first, std::string second) = 0;
};

}  // namespace brackmoor::core
