// The model catalogue for the desktop and the core: the host methods
// "discover" (the models of a provider draft) and "core:catalog-refresh",
// which starts a catalogue refresh without waiting for it.
#pragma once

#include "app-core/core/unit.h"
#include "engine/unit/unit_context.h"
#include "providers/discovery/model_discovery.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <functional>
#include <memory>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::core {
class CoreHandleCell;
}  // namespace brackmoor::core

namespace brackmoor::engine::model_catalog_unit {

/// What the catalogue's unit works with.
struct ModelCatalogParts {
  std::shared_ptr<providers::InstalledModelCatalog> catalog;
  std::shared_ptr<const providers::DiscoveryContext> discovery;
  std::shared_ptr<core::CoreHandleCell> core_cell;
  std::filesystem::path data_dir;
  common::async::BlockingPool* blocking_pool = nullptr;
  std::function<bool()> is_app_locked;
  /// Sends one event to the main window, dropped when the link is busy.
  std::function<void(boost::json::value event)> emit_event;
};

/// The unit: both host methods ("core:catalog-refresh" also starts the
/// refresh at the end of the start) and, at shutdown, the end of every
/// refresh still running.
core::Unit make_model_catalog_unit(ModelCatalogParts parts);

/// The unit: it loads the model catalogue and directory, builds the provider
/// runtime over them and model discovery over the runtime's client, and
/// provides all three; a catalogue that cannot load or a client that cannot
/// be built ends the start.
Task<Result<core::Unit>> open_model_catalog_unit(const UnitContext& context);

}  // namespace brackmoor::engine::model_catalog_unit
