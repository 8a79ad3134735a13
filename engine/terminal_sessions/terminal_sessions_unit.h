// The manual terminal sessions unit: the relay of session events to the
// main window, the session registry with the Claude Code program found by
// its detection, and the host of the "native-*" methods over them. The
// lock and a chat's release stop sessions; the engine's end closes them.
#pragma once

#include "engine/terminal_sessions/terminal_host.h"
#include "engine/unit/unit_context.h"

namespace brackmoor::engine::terminal_sessions_unit {

/// The rows of the host's methods and the unit's hooks; without a host (the
/// method list) the rows only hold the names.
core::Unit make_terminal_sessions_unit(std::shared_ptr<TerminalSessionHost> host);

/// Opens the unit; "Native session events could not start." when the relay
/// thread cannot be made, which ends the start.
Task<Result<core::Unit>> open_terminal_sessions_unit(const UnitContext& context);

}  // namespace brackmoor::engine::terminal_sessions_unit
