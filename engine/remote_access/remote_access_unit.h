// The remote access unit: the engine's remote access service (the backend
// over the core, the web page's assets, the token file and the journal),
// the desktop's "remote-*" host methods over it, and the server slot: the
// stored settings start a server as the start's last step, and the close
// stops it.
#pragma once

#include "engine/remote_access/remote_access_actions.h"
#include "engine/unit/unit_context.h"

#include <memory>

namespace brackmoor::engine::remote_access_unit {

/// The five actions' rows and a "remote-" row for every other such name,
/// each answering the app lock itself; the close stops the server.
core::Unit make_remote_access_unit(std::shared_ptr<RemoteAccessUnit> unit);

/// Needs the start facts (the runtime folder and the version); provides the
/// RemoteAccessService; uses the RemoteAccessFaults of fault-injection builds
/// when their test unit is listed before it.
Task<Result<core::Unit>> open_remote_access_unit(const UnitContext& context);

}  // namespace brackmoor::engine::remote_access_unit
