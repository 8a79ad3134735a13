// The model catalogue refresh: the model directory brought up to date, a
// fresh model list from every configured provider, one merge into the
// workspace that keeps the user's context overrides and every model a
// selection still uses, a save when the ids changed, and the main window's
// "catalog-updated" event.
#pragma once

#include "app-core/records/provider.h"
#include "app-core/records/workspace_state.h"
#include "common/async/task.h"
#include "engine/model_catalog/model_catalog_unit.h"

#include <string>
#include <utility>
#include <vector>

namespace brackmoor::engine::model_catalog_unit {

/// One provider's fresh list: its id and the models.
using CollectedModels = std::pair<std::string, std::vector<core::ModelInfo>>;

/// A provider program is asked for its models (its configured ones when that
/// fails), the official OpenRouter connection takes the directory's, every
/// other provider keeps its own, each described again. Never fails.
common::async::Task<CollectedModels> collect_provider_models(core::Provider provider,
                                                             std::shared_ptr<const ModelCatalogParts> parts);

/// Lays the collected lists over the workspace's providers in order: a fresh
/// model takes the old one's "contextOverride"; an old model that a
/// selection uses and the fresh list lacks stays at the end with
/// "catalogRetired": true. True when some list's ids or their order changed.
bool merge_collected_models(core::WorkspaceState& workspace, std::vector<CollectedModels> collected);

/// One whole refresh; ends silently at the first stop.
common::async::Task<void> run_catalog_refresh(std::shared_ptr<const ModelCatalogParts> parts);

}  // namespace brackmoor::engine::model_catalog_unit
