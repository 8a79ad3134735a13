// What finished commands teach about the user's environment, as a unit: its
// part in every chat turn. A shell command that already failed in this
// environment is warned about before it runs, and a command tool's call or
// a provider program's own command that shows a failure or a finding is
// recorded as a receipt on the message and a memory request.
#pragma once

#include "app-core/core/core_feature.h"
#include "app-core/core/unit.h"

namespace brackmoor::core {

/// The environment receipts' part in the turns.
Unit environment_receipts_unit();

/// The feature "environment receipts" among the engine's units.
CoreFeature environment_feature();

}  // namespace brackmoor::core
