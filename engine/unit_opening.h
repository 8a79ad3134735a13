// The engine's units ordered by their declarations and opened in that order:
// each opens its own services over the shared parts and the registry, and
// hands back its rows and hooks. A unit whose opening fails ends the start:
// the units opened before it close, in their close order, and it does not.
#pragma once

#include "engine/native_helpers/native_helpers.h"
#include "engine/unit/lifecycle_hooks.h"
#include "engine/unit/session_services.h"
#include "engine/unit/unit_context.h"
#include "engine/unit/unit_spec.h"

#include <functional>
#include <span>
#include <vector>

namespace brackmoor::engine {

/// One unit's close: its shutdown hook.
using UnitClose = std::function<Task<void>()>;

/// The units as they opened.
struct OpenedUnits {
  /// Their rows and hooks, in the opening order.
  std::vector<core::Unit> units;
  /// Their closes in the close order (close_order).
  std::vector<UnitClose> closes;
};

/// The start's own declaration: what it provides before the units open
/// (and its host actions, after them), what it needs of them once they
/// have, and what it takes when a unit provides it.
UnitSpec start_unit_spec();

/// What the start provides before the units open: the bootstrap's facts,
/// the shell's helper modes, the session's services and the list that
/// every unit's hooks are bound into once the tables are built. The
/// registry holds the start to its declaration from here on.
Status provide_start_services(core::ServiceRegistry& services, StartFacts facts, native_helpers_unit::NativeHelpersHandle helpers,
                              std::shared_ptr<const SessionServices> session,
                              std::shared_ptr<LifecycleHookList> hooks);

/// `listed` in its opening order: each unit after the units of earlier
/// phases and after the units that provide what it needs or may use; of
/// the units free to open at one point, the first by name (ignoring case)
/// opens first, whatever the order of `listed`. What `start` provides
/// counts as provided before any unit. Refuses, naming them, a unit named
/// twice, a service two units provide, a need nobody provides, a unit to
/// close after that is no unit, a unit that waits to open on one of a later
/// phase or would close after one of an earlier phase, and units that wait
/// on each other round in a circle (to open, or to close).
Result<std::vector<UnitSpec>> order_units(std::vector<UnitSpec> listed, const UnitSpec& start);

/// The indexes of `opened` (in their opening order) in their close order:
/// the reverse of the opening order, but that a unit closes only after the
/// units it names to close after (those among `opened`).
std::vector<std::size_t> close_order(std::span<const UnitSpec> opened);

/// Opens every unit in the given order over `shared` (its unit name set to
/// each unit's, which the registry holds to its declaration); the first
/// failure closes the units opened before it and is answered.
Task<Result<OpenedUnits>> open_units(const std::vector<UnitSpec>& units, UnitContext shared);

/// Runs the closes one after the other.
Task<void> close_units(std::vector<UnitClose> closes);

}  // namespace brackmoor::engine
