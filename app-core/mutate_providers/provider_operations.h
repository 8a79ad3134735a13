// Saving and removing provider connections, and the user's context capacity
// of one model: what the operations share beside their entry points in
// operations.h.
#pragma once

#include "app-core/mutate_base/shared_checks.h"
#include "app-core/records/provider.h"
#include "app-core/records/selection.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace brackmoor::core {

inline constexpr std::string_view kStopSubagentsBeforeEditingText = "Stop subagents before editing a provider.";
inline constexpr std::string_view kStopChatsBeforeEditingText = "Stop chats using this provider before editing it.";
inline constexpr std::string_view kManagementKeyNotOfficialText =
    "A Management Key can be saved only for the official OpenRouter API connection.";
inline constexpr std::string_view kInvalidManagementKeyText = "Invalid Management Key.";
inline constexpr std::string_view kStopSubagentsBeforeRemovingText = "Stop subagents before removing a provider.";
inline constexpr std::string_view kStopChatsBeforeRemovingText = "Stop chats using this provider first.";
inline constexpr std::string_view kContextCapacityText = "Use a context capacity from 2048 to 10000000 tokens.";
inline constexpr std::string_view kModelNotFoundText = "Model not found";

/// The longest API key or management key a submission may carry, in UTF-8 bytes.
inline constexpr std::size_t kProviderSecretLimit = 10'000;

/// Brings one selection in line with the provider just saved: a selection of
/// another provider stays; a kept model keeps a known effort only; a model
/// that is gone moves to the provider's first model when `allow_fallback`
/// and the provider has one, else the selection is removed.
void repair_selection(const Provider& provider, std::optional<Selection>& selection, bool allow_fallback);

/// The subagent jobs that are running or stopping, over every chat of the
/// workspace; 0 without a subagent service.


/// True when a chat with a running turn works on the provider: the chat's own
/// selection, or the workspace default when it has none, names it.
bool provider_has_running_turn(AppCore& core, std::string_view provider_id);

}  // namespace brackmoor::core
