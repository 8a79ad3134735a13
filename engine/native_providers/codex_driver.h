// Codex rounds: each on a Codex app server of its own, with the round's
// steering channel feeding "turn/steer".
#pragma once

#include "engine/native_providers/native_drivers.h"

#include <memory>

namespace brackmoor::engine::native_providers_unit {

/// The runner's Codex road through the installed Codex program.
std::shared_ptr<CodexDriver> codex_program_driver();

}  // namespace brackmoor::engine::native_providers_unit
