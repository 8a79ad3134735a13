// The provider programs' bridge files: their folder in the data folder,
// emptied at start of what an engine that ended without closing its rounds
// left there, and provided to whoever opens bridges in it.
#pragma once

#include "engine/unit/unit_context.h"

#include <filesystem>

namespace brackmoor::engine::native_providers_unit {

/// The bridge folder, once its start-up sweep has run.
struct NativeBridgeFolder {
  std::filesystem::path path;
};

/// The unit: the sweep, on the blocking pool. A folder that cannot be made
/// fails each bridge's own start later, not this one.
Task<Result<core::Unit>> open_bridge_folder_unit(const UnitContext& context);

}  // namespace brackmoor::engine::native_providers_unit
