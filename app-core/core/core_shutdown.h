// The core's close sequence at the end of an engine session.
#pragma once

#include "app-core/core/core_names.h"

#include <chrono>
#include <functional>
#include <memory>

namespace brackmoor::core {

class AppCore;

/// How long the close waits for running work to drain after the subagents.
inline constexpr std::chrono::seconds kCloseDrainPeriod{10};

/// Ends everything the core started, in order: running work is cancelled
/// with "Wrenhollow is closing.", user waits answered, subagent jobs closed,
/// running work drained for at most `drain`, the host closed with
/// `close_host` and the workspace saved. An unhealthy core only cancels its
/// running turns and closes the host. Never fails.
Task<void> shutdown_core(std::shared_ptr<AppCore> core, std::function<Task<void>()> close_host,
                         std::chrono::steady_clock::duration drain = kCloseDrainPeriod);

}  // namespace brackmoor::core
