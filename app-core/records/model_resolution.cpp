/*
 * Turns stored selections, which hold a provider id, a model id and an effort, into ResolvedModel
 * values that carry their own copies of the provider and model. One path takes the chat's or the
 * workspace's selection and answers with nothing when a lookup misses; the other takes a
 * Multi-Model role's selection and answers with a message that says what is gone. Both find the
 * provider first, then the model within it. The pair resolver runs the role path twice and needs
 * both to succeed.
 */
#include "app-core/records/chat.h"
#include "app-core/records/resolved_model.h"
#include "app-core/records/workspace_state.h"

#include <algorithm>
#include <fmt/format.h>

namespace brackmoor::core {
namespace {

// Every Multi-Model refusal ends the same way: the way forward, and that
// nothing reached a model.
constexpr std::string_view kRoleErrorTail =
    " Open Multi-Model Mode in this chat to choose another model, or turn the mode off. No request was sent.";
constexpr std::string_view kRoleProviderRemovedText = "Multi-Model Mode: the {} provider for \u201c{}\u201d was removed.";
constexpr std::string_view kRoleModelUnavailableText =
    "Multi-Model Mode: {} model \u201c{}\u201d is no longer available from {}.";
constexpr std::string_view kRoleEffortUnreportedText = "Multi-Model Mode: {} no longer reports \u201c{}\u201d effort for {}.";
constexpr std::string_view kUnknownModelWords = "unknown model";

// The first provider with the id, compared byte for byte.
const Provider* find_resolution_provider(const WorkspaceState& workspace, std::string_view provider_id) {
  // The result points into the workspace's own list, so it must not be kept past a change to that
  // list.
  auto found = std::ranges::find(workspace.providers, provider_id, &Provider::id);
  return found == workspace.providers.end() ? nullptr : &*found;
}

// The tail begins with a space, so each text passed in ends with its own full stop.
common::CoreError role_selection_error(std::string text) {
  text += kRoleErrorTail;
  return common::CoreError::invalid(std::move(text));
}

}  // namespace

// The effort is carried over unchecked: unlike resolve_role_selection, this accepts one that the
// model's list does not contain.
std::optional<ResolvedModel> resolve_chat_model(const WorkspaceState& workspace, const Chat* chat) {
  // A chat's own choice wins whole, even when it no longer resolves.
  const std::optional<Selection>& selection =
      chat != nullptr && chat->selection.has_value() ? chat->selection : workspace.selection;
  if (!selection) return std::nullopt;
  const Provider* provider = find_resolution_provider(workspace, selection->provider_id);
  if (provider == nullptr) return std::nullopt;
  const ModelInfo* model = find_provider_model(*provider, selection->model_id);
  if (model == nullptr) return std::nullopt;
  // Model and provider are copied, so the result stays valid when the workspace later changes.
  return ResolvedModel{.model = *model, .provider = clone_provider(*provider), .effort = selection->effort};
}

// Goes back from the copies to their ids, so resolving the outcome against an unchanged workspace
// finds the same provider and model.
Selection resolved_selection(const ResolvedModel& resolved) {
  return Selection{.provider_id = resolved.provider.id, .model_id = resolved.model.id, .effort = resolved.effort};
}

common::Result<ResolvedModel> resolve_role_selection(const WorkspaceState& workspace, const Selection& selection,
                                                     std::string_view role) {
  const std::string_view label = role == "primary" ? "Primary" : "Secondary";
  const Provider* provider = find_resolution_provider(workspace, selection.provider_id);
  if (provider == nullptr) {
    const std::string_view model_words = selection.model_id.empty() ? kUnknownModelWords : selection.model_id;
    return std::unexpected(
        role_selection_error(fmt::format(kRoleProviderRemovedText, label, model_words)));
  }
  const ModelInfo* model = find_provider_model(*provider, selection.model_id);
  if (model == nullptr) {
    return std::unexpected(role_selection_error(
        fmt::format(kRoleModelUnavailableText, label, selection.model_id, provider->name)));
  }
  // An empty effort skips the check. With efforts {"low", "high"}, "" and "low" pass, while "max"
  // is refused.
  if (!selection.effort.empty() && std::ranges::find(model->efforts, selection.effort) == model->efforts.end()) {
    const std::string_view model_name = model->name.empty() ? model->id : model->name;
    return std::unexpected(role_selection_error(
        fmt::format(kRoleEffortUnreportedText, provider->name, selection.effort, model_name)));
  }
  return ResolvedModel{.model = *model, .provider = clone_provider(*provider), .effort = selection.effort};
}

common::Result<std::optional<ModelPair>> resolve_multi_model_pair(const WorkspaceState& workspace, const Chat& chat) {
  // An empty optional inside a successful Result means the mode does not apply here, which is not
  // an error; callers test the Result first, then the optional.
  if (!chat.multi_model || !chat.multi_model->enabled || chat.internal_agent) return std::nullopt;
  // When both roles are broken, the primary's message is the one reported.
  auto primary = resolve_role_selection(workspace, chat.multi_model->primary, "primary");
  if (!primary) return std::unexpected(std::move(primary.error()));
  auto secondary = resolve_role_selection(workspace, chat.multi_model->secondary, "secondary");
  if (!secondary) return std::unexpected(std::move(secondary.error()));
  return ModelPair{.primary = std::move(*primary), .secondary = std::move(*secondary)};
}

}  // namespace brackmoor::core
