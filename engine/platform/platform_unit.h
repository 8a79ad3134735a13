// The platform discovery unit: the editors' and browsers' listings of the
// installed applications (each with a fresh instance id), the platform
// host operations over the desktop link, and the ten platform actions as
// host methods. It lends the sign-in pages their listed browsers. Its end
// stops any probe or scan still running.
#pragma once

#include "engine/platform/platform_actions.h"
#include "engine/unit/unit_context.h"

namespace brackmoor::engine::platform_unit {

/// The rows of the ten actions over `service` (none: the names only) and the unit's hook.
core::Unit make_platform_unit(std::shared_ptr<PlatformService> service);

/// Opens the unit; it cannot fail but for the services it needs.
Task<Result<core::Unit>> open_platform_unit(const UnitContext& context);

}  // namespace brackmoor::engine::platform_unit
