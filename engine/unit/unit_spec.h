// A unit as its own folder declares it: its name, its opening, the services
// it needs, those it may use when some unit provides them, those it
// provides, and the units it closes after. The engine orders the units by
// these declarations (engine/unit_opening.h) and holds each to its own
// while it opens (core::ServiceRegistry::declare).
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
  /// Among units free to open at the same point, the lower rank opens first.
  int rank = 0;
};

/// What the registry holds `spec`'s unit to.
core::ServiceDeclaration declaration_of(const UnitSpec& spec);

}  // namespace brackmoor::engine
