// "context-layers" and "context-settings": the layer budgets of a turn's
// context and when a chat is compacted.
#include "app-core/core/locked_steps.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/mutate_settings/operations.h"
#include "app-core/mutate_settings/settings_values.h"
#include "app-core/store/settings_registry.h"

namespace brackmoor::core::mutations {

// The request is validated before the workspace is opened, so a refused one leaves the stored
// layers as they were.
Task<Status> context_layers(MutationContext& context, const bj::value& value) {
  auto layers = validate_context_layers(value);
  if (!layers) co_return std::unexpected(std::move(layers.error()));
  // Built from the validated layers, not from the request, so unknown members of the request are
  // not stored.
  bj::object stored = context_layers_json(*layers);
  with_workspace(*context.core, [&](WorkspaceState& workspace) { workspace.context_layers = std::move(stored); });
  co_return Status{};
}

// The threshold is required, the two flags are not: {"threshold":60} is accepted and stores both
// flags as false.
Task<Status> context_settings(MutationContext& context, const bj::value& value) {
  const auto threshold = json_integer_between(member_of(value, "threshold"), 30, 90);
  if (!threshold) {
    co_return std::unexpected(CoreError::invalid("Choose a compaction percentage between 30 and 90."));
  }
  with_workspace(*context.core, [&](WorkspaceState& workspace) {
    ContextSettings& settings = workspace.context_settings;
    settings.auto_compact = json_truthy(member_of(value, "autoCompact"));
    // The cast cannot lose anything, as the check above limits the number to 30 through 90.
    settings.threshold = static_cast<std::uint32_t>(*threshold);
    settings.retrieval = json_truthy(member_of(value, "retrieval"));
  });
  co_return Status{};
}

}  // namespace brackmoor::core::mutations
