// Checks and readings several mutation operations share: the roles of
// Multi-Model Mode, JSON truthiness, and whether work is running.
#pragma once

#include "app-core/core/app_core.h"
#include "app-core/records/multi_model.h"
#include "app-core/records/selection.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::core {

/// The role's provider and model (and a listed effort); Invalid with the
/// role's sentence otherwise. `label` is "Primary" or "Secondary".
Result<Selection> resolve_role_choice(const std::vector<Provider>& providers, const bj::value& role,
                                      std::string_view label);
/// The value's "primary" then "secondary" role; the two must differ.
Result<std::pair<Selection, Selection>> resolve_role_pair(const WorkspaceState& workspace, const bj::value& value);
/// A new enabled set-up stamped with the current time.
MultiModelConfig build_multi_model_config(Selection primary, Selection secondary,
                                          std::optional<Selection> restore_selection,
                                          std::optional<std::string> worker_chat_id);
/// False for null, false, the number 0 and the empty string; true otherwise.
bool json_truthy(const bj::value& value);
/// True while at least one chat has a running turn.
bool any_chat_running(AppCore& core);
/// The subagent jobs of these parent chats that are "running" or "stopping";
/// none without a subagent service.
std::size_t count_active_subagents(SubagentService* service, const std::vector<std::string>& chat_ids);
/// The registry's count of jobs that still work, in every project.
std::size_t count_active_subagents(AppCore& core);

}  // namespace brackmoor::core
