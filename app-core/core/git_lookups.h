// Which history a project uses: a linked Git hosting account or the
// engine's private local history, and the project a Git operation runs in.
// The services that ask keep only a weak handle on the core, so each
// look-up first makes sure the core is still there, then reads under one
// holding of the core lock.
#pragma once

#include "app-core/core/app_core.h"

#include <boost/json/array.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::core {

/// Where a Git operation runs.
struct GitProjectContext {
  std::string project_id;
  std::string folder;                        ///< the project's "path"
  std::optional<std::string> linked_account;  ///< the project's "gitProviderId" when it is a text
  std::optional<std::string> active_chat_id;  ///< the active chat, when it belongs to the project
  std::string access;                         ///< the access the operation runs with
};

/// True when a value of `list` has the text "id" `id`; without an id, when
/// one has no text "id".
bool list_has_id(const bj::array& list, const std::optional<std::string_view>& id);

/// Git integration is on and the project is linked to a listed account.
bool project_has_git_provider(const CoreHandleCell& cell, std::string_view project_id);

/// Local history is on ("localHistory" "enabled" is not JSON false) and the
/// project is not linked to a listed account while Git integration is on;
/// false when the core is gone.
bool local_history_applies(const CoreHandleCell& cell, std::string_view project_id);

/// The requested project, else the active one; "Choose a project." when
/// there is none, "The application core is not available." without a core.
Result<GitProjectContext> resolve_git_project(const CoreHandleCell& cell,
                                              const std::optional<std::string>& project_id);

}  // namespace brackmoor::core
