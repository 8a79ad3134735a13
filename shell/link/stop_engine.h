// The orderly end of the current engine: its input closed, its waiting
// calls failed, time for it to end by itself, then its process group
// killed and the engine reaped.
#pragma once

#include <chrono>
#include <string_view>

namespace brackmoor::shell {

struct Bridge;

/// What every call still waiting is answered when the engine stops.
inline constexpr std::string_view kEngineStoppedCallText = "The agent service stopped. Saved work is retained.";
/// How long the engine has to end by itself once its input closed (it runs
/// its shutdown then: saves, checkpoints).
inline constexpr std::chrono::seconds kEngineEndGrace{10};

/// Ends the current engine and returns once it has been reaped; with no
/// engine it only moves the generation on. Any thread, the engine thread
/// too, also while the caller holds `start_lock`.
void stop_engine(Bridge& bridge);

}  // namespace brackmoor::shell
