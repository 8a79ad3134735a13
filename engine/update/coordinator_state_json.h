// The JSON form of the coordinator's state that the desktop reads.
#pragma once

#include "engine/update/update_coordinator.h"

#include <boost/json/object.hpp>

namespace brackmoor::engine::update {

/// phase, installedVersion, availableVersion, updateKind,
/// automaticInstallAvailable, progress, bytesDownloaded, totalBytes, notes,
/// error, in this order; absent members and a progress that is not finite
/// are null.
boost::json::object serialize_coordinator_state(const CoordinatorState& state);

}  // namespace brackmoor::engine::update
