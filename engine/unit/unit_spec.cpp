/*
 * Gives the declarations' phases their printed names and reduces their service keys to the bare
 * types that the registry is told of.
 */
#include "engine/unit/unit_spec.h"

#include <algorithm>

namespace brackmoor::engine {

namespace {

std::vector<std::type_index> types_of(const std::vector<ServiceKey>& keys) {
  std::vector<std::type_index> types;
  types.reserve(keys.size());
  // Keeps the keys' order and drops their names.
  std::ranges::transform(keys, std::back_inserter(types), &ServiceKey::type);
  return types;
}

}  // namespace

std::string_view phase_name(UnitPhase phase) {
  switch (phase) {
    case UnitPhase::Foundation:
      return "foundation";
    case UnitPhase::Services:
      return "services";
    case UnitPhase::Outward:
      return "outward";
  }
  // Reached only by a value outside the three enumerators.
  return "services";
}

core::ServiceDeclaration declaration_of(const UnitSpec& spec) {
  return {.needs = types_of(spec.needs), .may_use = types_of(spec.may_use), .provides = types_of(spec.provides)};
}

}  // namespace brackmoor::engine
