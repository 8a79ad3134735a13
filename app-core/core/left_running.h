// What an engine that ended mid-turn left behind in the workspace, settled
// as the next start loads it: no turn runs then, so an answer still marked
// running was cut off and reads so in every view and file after.
#pragma once

#include "app-core/records/workspace_state.h"

#include <cstddef>

namespace brackmoor::core {

/// The error an answer the engine's end cut off is settled with.
inline constexpr const char* kEngineEndedText = "The engine ended before this answer finished.";

/// Settles the answers left running: each assistant message whose status is
/// still "running" becomes "interrupted" with kEngineEndedText (an error it
/// already held gives way), and its chat's queue, when it holds prompts,
/// waits paused as after a lock. Answers how many messages it settled; a
/// workspace with none is not touched.
std::size_t settle_left_running(WorkspaceState& workspace);

}  // namespace brackmoor::core
