// The internal host actions the core raises when the app locks and when a
// workspace change leaves the pets pointing at a chat that is gone. Locking
// must reach every service: whatever one service's hook reports, the host
// action chain always hears "core:lock-services".
#pragma once

#include "app-core/core/chat_workspace.h"
#include "app-core/core/core_effect.h"
#include "app-core/core/native_service_handler.h"
#include "engine/desktop_link.h"
#include "engine/host/app_lock_operations.h"

#include <boost/json/object.hpp>

#include <memory>

namespace brackmoor::engine::host {

inline constexpr const char* kLockServicesAction = "core:lock-services";
inline constexpr const char* kHidePrivateSurfacesAction = "core:hide-private-surfaces";
inline constexpr const char* kPetClearMissingChatAction = "core:pet-clear-missing-chat";
/// Between the MCP failure and the chain's when both fail.
inline constexpr std::string_view kLockFailureSeparator = "; ";

/// "core:lock-services": aborts the account-limits refresh, stops a pending
/// Codex sign-in and disconnects every MCP server (an empty hook does
/// nothing), then always passes the name with its arguments and context
/// down the chain. The chain's outcome is the answer unless the MCP step
/// failed: then that failure, its text joined to the chain's by "; " when
/// the chain failed too.
Task<Result<core::HostActionOutcome>> lock_services_action(AppLockHooks hooks,
                                                           std::shared_ptr<core::NativeServiceHandler> chain,
                                                           bj::object args, core::HostActionContext context);

/// "core:hide-private-surfaces": the pets may no longer show, the pet
/// window is blanked and hidden (failures ignored), then the chain hears
/// the name and its outcome is the answer.
Task<Result<core::HostActionOutcome>> hide_private_surfaces_action(AppLockHooks hooks, DesktopLinkPtr link,
                                                                   std::shared_ptr<core::NativeServiceHandler> chain,
                                                                   bj::object args, core::HostActionContext context);

/// "core:pet-clear-missing-chat": raises the pet controller's request and
/// answers true at once.
core::HostActionOutcome pet_clear_missing_chat_action(const AppLockHooks& hooks);

}  // namespace brackmoor::engine::host
