// The cloud storage unit: the engine's cloud service (the context every
// cloud operation is given, the cloud layer that runs them) and the
// desktop's thirteen "cloud-*" host methods over it. The start opens the
// cloud storage once and tells the main window when it needs attention;
// the app's lock and the engine's end stop the cloud work.
#pragma once

#include "engine/cloud/cloud_layer.h"
#include "engine/unit/unit_context.h"

#include <memory>
#include <optional>

namespace brackmoor::engine::cloud_unit {

/// What the unit holds: the layer over the context.
struct CloudUnit {
  /// None when only the rows are wanted.
  std::shared_ptr<CloudLayer> layer;
  DesktopLinkPtr link;
  std::weak_ptr<core::CoreHandleCell> core_cell;
  /// The start's opening of the cloud storage; the engine's end cancels it.
  common::async::CancellationToken start_scope;
  /// Cancelled once that opening has ended; none when it never began.
  std::optional<common::async::CancellationToken> start_ended;
};

/// The thirteen rows, each entering the layer, and the unit's hooks.
core::Subsystem cloud_subsystem(std::shared_ptr<CloudUnit> unit);

/// Needs the helper modes (the legacy key source).
Task<Result<core::Subsystem>> open_cloud_unit(const UnitContext& context);

}  // namespace brackmoor::engine::cloud_unit
