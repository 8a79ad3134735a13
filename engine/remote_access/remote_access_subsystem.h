// The remote access unit: the desktop's "remote-*" host methods over the
// remote access service an earlier unit provides, and the server slot,
// whose server its close stops.
#pragma once

#include "engine/remote_access/remote_access_actions.h"
#include "engine/unit/unit_context.h"

#include <memory>

namespace brackmoor::engine::remote_access {

/// The five actions' rows and a "remote-" row for every other such name,
/// each answering the app lock itself; the close stops the server.
core::Subsystem remote_access_subsystem(std::shared_ptr<RemoteAccessUnit> unit);

/// Needs the RemoteAccessService.
Task<Result<core::Subsystem>> open_remote_access_unit(const UnitContext& context);

}  // namespace brackmoor::engine::remote_access
