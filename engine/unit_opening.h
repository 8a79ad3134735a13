// The engine's units opened in the order of their list: each opens its own
// services over the shared parts and the registry, and hands back its rows
// and hooks. A unit whose opening fails ends the start: the units opened
// before it close, in their close order, and it does not.
#pragma once

#include "engine/unit/unit_context.h"

#include <functional>
#include <vector>

namespace brackmoor::engine {

/// One unit's close: its shutdown hook.
using UnitClose = std::function<Task<void>()>;

/// The units as they opened.
struct OpenedUnits {
  /// Their rows and hooks, in the list's order.
  std::vector<core::Subsystem> units;
  /// Their closes in the close order: the reverse of the opening order, but
  /// for a unit whose row names the unit it closes before.
  std::vector<UnitClose> closes;
};

/// The indexes of `rows` in their close order.
std::vector<std::size_t> close_order(const std::vector<UnitRow>& rows);

/// Opens every row in order over `shared` (its unit name set to each row's);
/// the first failure closes the units opened before it and is answered.
Task<Result<OpenedUnits>> open_units(const std::vector<UnitRow>& rows, UnitContext shared);

/// Runs the closes one after the other.
Task<void> close_units(std::vector<UnitClose> closes);

}  // namespace brackmoor::engine
