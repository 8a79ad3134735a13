// The JSON form of the coordinator's state that the desktop reads.
#pragma once

#include "engine/update/update_coordinator.h"

#include <boost/json/object.hpp>

#include <string_view>

namespace brackmoor::engine::update_unit {

/// The phase as the desktop reads it: "idle", "checking", "current",
/// "available", "downloading", "ready", "installing" or "error".
std::string_view update_phase_text(UpdatePhase phase);

/// phase, installedVersion, availableVersion, updateKind,
/// automaticInstallAvailable, progress, bytesDownloaded, totalBytes, notes,
/// error, in this order; absent members and a progress that is not finite
/// are null.
boost::json::object serialize_coordinator_state(const CoordinatorState& state);

}  // namespace brackmoor::engine::update_unit
