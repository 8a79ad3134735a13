// The internal host actions the core raises when the app locks. Locking
// must reach every service: whatever one unit's lock hook reports, the
// host action chain always hears "core:lock-services".
#pragma once

#include "app-core/core/chat_workspace.h"
#include "app-core/core/core_effect.h"
#include "app-core/core/native_service_handler.h"
#include "app-core/core/unit.h"
#include "engine/link/desktop_link.h"

#include <boost/json/object.hpp>

#include <memory>
#include <vector>

namespace brackmoor::engine::app_lock_unit {

inline constexpr const char* kLockServicesAction = "core:lock-services";
inline constexpr const char* kHidePrivateSurfacesAction = "core:hide-private-surfaces";

/// "core:lock-services": the units' lock hooks in the list's order,
/// then always the name with its arguments and context down the chain. The
/// chain's outcome is the answer unless a hook failed: then the hooks'
/// failures, joined by "; ", with the chain's text joined last when the
/// chain failed too.
Task<Result<core::HostActionOutcome>> lock_services_action(std::vector<core::LifecycleHooks> hooks,
                                                           std::shared_ptr<core::NativeServiceHandler> chain,
                                                           bj::object args, core::HostActionContext context);

/// "core:hide-private-surfaces": the pet window is blanked and hidden
/// (failures ignored), then the chain hears the name and its outcome is the
/// answer.
Task<Result<core::HostActionOutcome>> hide_private_surfaces_action(DesktopLinkPtr link,
                                                                   std::shared_ptr<core::NativeServiceHandler> chain,
                                                                   bj::object args, core::HostActionContext context);

}  // namespace brackmoor::engine::app_lock_unit
