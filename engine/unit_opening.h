// The engine's units opened in the order of their list: each opens its own
// services over the shared parts and the registry, and hands back its rows
// and hooks. A unit whose opening fails ends the start: the units opened
// before it close, in their close order, and it does not.
#pragma once

#include "engine/native_helpers/native_helpers.h"
#include "engine/unit/lifecycle_hooks.h"
#include "engine/unit/session_services.h"
#include "engine/unit/unit_context.h"

#include <functional>
#include <span>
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

/// The unit name the start itself provides under.
inline constexpr std::string_view kStartUnit = "engine start";

/// What the start provides before the units open: the bootstrap's facts,
/// the shell's helper modes, the session's services and the list that
/// every unit's hooks are bound into once the tables are built.
Status provide_start_services(core::ServiceRegistry& services, StartFacts facts, host::NativeHelpersHandle helpers,
                              std::shared_ptr<const SessionServices> session,
                              std::shared_ptr<host::LifecycleHookList> hooks);

/// The indexes of `rows` in their close order.
std::vector<std::size_t> close_order(std::span<const UnitRow> rows);

/// Opens every row in order over `shared` (its unit name set to each row's);
/// the first failure closes the units opened before it and is answered.
Task<Result<OpenedUnits>> open_units(const std::vector<UnitRow>& rows, UnitContext shared);

/// Runs the closes one after the other.
Task<void> close_units(std::vector<UnitClose> closes);

}  // namespace brackmoor::engine
