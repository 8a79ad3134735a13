// The engine's units, in their one order: each opens in this order, its
// hooks of each kind run in it, its close runs in the reverse order (but
// where its row says otherwise), and the tables take their rows in it.
#pragma once

#include "engine/unit/unit_context.h"

#include <vector>

namespace brackmoor::engine {

/// The engine's units, in the list's order.
std::vector<UnitRow> engine_units();

}  // namespace brackmoor::engine
