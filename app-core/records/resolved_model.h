// A chat's model selection turned into a concrete provider and model, and
// the resolution rules that make it.
#pragma once

#include "app-core/records/model_info.h"
#include "app-core/records/provider.h"
#include "app-core/records/selection.h"
#include "common/errors/core_error.h"

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::core {

struct Chat;
struct WorkspaceState;

/// Owned copies of the matched model and its whole provider, and the
/// selection's effort (empty for none).
struct ResolvedModel {
  ModelInfo model;
  Provider provider;
  std::string effort;
  friend bool operator==(const ResolvedModel&, const ResolvedModel&) = default;
};

/// The primary and secondary models of a chat in Multi-Model Mode.
struct ModelPair {
  ResolvedModel primary;
  ResolvedModel secondary;
};

/// The chat's own selection, else the workspace default, resolved against
/// the configured providers; none when no selection, provider or model is
/// found. `chat` may be null.
std::optional<ResolvedModel> resolve_chat_model(const WorkspaceState& workspace, const Chat* chat);

/// The selection a resolved model came from.
Selection resolved_selection(const ResolvedModel& resolved);

/// One Multi-Model role ("primary", anything else is the secondary), with
/// the role's texts when the provider, the model or the effort is gone.
common::Result<ResolvedModel> resolve_role_selection(const WorkspaceState& workspace, const Selection& selection,
                                                     std::string_view role);

/// None outside Multi-Model Mode (no record, not enabled, or an internal
/// agent chat); the pair; or the first role's error.
common::Result<std::optional<ModelPair>> resolve_multi_model_pair(const WorkspaceState& workspace, const Chat& chat);

}  // namespace brackmoor::core
