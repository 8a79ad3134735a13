// The Claude Code road's driver: one attempt of the round through the
// installed program.
#pragma once

#include "engine/native_providers/native_drivers.h"

#include <memory>

namespace brackmoor::providers {
struct ClaudeTurnRequest;
}  // namespace brackmoor::providers

namespace brackmoor::engine::native_providers_unit {

/// The attempt's turn request: the round's setup with the workspace's
/// compaction share and switch; every turn keeps no program session, and a
/// given duration is the run's limit.
providers::ClaudeTurnRequest claude_turn_request(ClaudeTurnInput input, std::shared_ptr<providers::NativeHost> host);

/// Runs each attempt with run_claude_turn.
std::shared_ptr<ClaudeDriver> claude_program_driver();

}  // namespace brackmoor::engine::native_providers_unit
