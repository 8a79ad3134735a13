// A unit as its own folder declares it: its name, its opening, the services
// it needs, those it may use when some unit provides them, those it
// provides, the units it closes after, and for the few that must, its
// phase. The engine orders the units by these declarations
// (engine/unit_opening.h) and holds each to its own while it opens
// (core::ServiceRegistry::declare).
#pragma once

#include "engine/unit/unit_context.h"

#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace brackmoor::engine {

/// A service type as a declaration names it: its type, and its name as the
/// refusals and the printed graph give it.
struct ServiceKey {
  std::type_index type;
  std::string name;
};

/// The keys of `Services`, in that order.
template <class... Services>
std::vector<ServiceKey> services() {
  return {ServiceKey{std::type_index(typeid(Services)), core::service_type_name(typeid(Services))}...};
}

/// Where a unit opens among the others, for the few units whose place no
/// service they need gives: a unit opens after every unit of an earlier
/// phase and closes before them.
enum class UnitPhase {
  /// What the others reach without a service of this unit's, so that it
  /// must outlast them: the session keys behind every unit's credential
  /// access, the shell's helpers the start hands every unit, and the record
  /// databases the core writes every unit's tool results and usage to.
  Foundation,
  /// Every other unit.
  Services,
  /// What serves the engine to the outside: it opens once every other unit
  /// is open, and closes first.
  Outward,
};

/// The phase's name in the printed graph and in refusals.
std::string_view phase_name(UnitPhase phase);

/// One unit's declaration.
struct UnitSpec {
  std::string_view name;
  UnitOpen open;
  /// Services an earlier unit (or the start) must provide; the unit opens after it.
  std::vector<ServiceKey> needs{};
  /// Services the unit takes when some unit provides them; it opens after that one.
  std::vector<ServiceKey> may_use{};
  /// Services the unit provides to the units after it.
  std::vector<ServiceKey> provides{};
  /// Units that close before this one, though the reverse of the opening
  /// order would close it first (an order the shutdown fixes of its own).
  std::vector<std::string_view> closes_after{};
  /// Services unless the unit must open before all the others (Foundation)
  /// or after them (Outward); inside a phase, of the units free to open at
  /// one point the first by name (ignoring case) opens first.
  UnitPhase phase = UnitPhase::Services;
};

/// What the registry holds `spec`'s unit to.
core::ServiceDeclaration declaration_of(const UnitSpec& spec);

}  // namespace brackmoor::engine
