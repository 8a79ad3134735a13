// Claude Code detection for the desktop and the core: the host methods
// "native-detect" (the setup screens) and "core:native-detect" (the core's
// own check before it turns the Claude Code setting on).
#pragma once

#include "app-core/core/unit.h"
#include "engine/unit/unit_context.h"

#include <memory>

namespace brackmoor::core {
class CoreHandleCell;
}  // namespace brackmoor::core

namespace brackmoor::engine::claude_detection_unit {

/// The two detection rows. Each takes "executable" when it is a text that
/// is not blank after trimming; otherwise "native-detect" falls back to the
/// saved "nativeClaude" setting's executable (reached through `core_cell`)
/// and "core:native-detect" searches with none. The reply is the
/// detection's JSON form; a cancelled request fails Cancelled, a refused
/// path as invalid input, each with the detection's text.
core::Unit make_claude_detection_unit(std::shared_ptr<core::CoreHandleCell> core_cell);

/// The unit over the core's cell.
Task<Result<core::Unit>> open_claude_detection_unit(const UnitContext& context);

}  // namespace brackmoor::engine::claude_detection_unit
