// The engine's units: each declared by its own folder (its *_unit_specs(),
// beside its opening), gathered into one list when the build is configured,
// and opened in the order their declarations give (order_units).
#pragma once

#include "engine/unit/unit_spec.h"

#include <cstdio>
#include <vector>

namespace brackmoor::engine {

/// The engine's units as declared, in no order of their own.
std::vector<UnitSpec> engine_units();

/// The engine's units in their opening order, `extra` (a test's own units)
/// ordered among them by the same rule; a refusal names what the declarations got wrong.
Result<std::vector<UnitSpec>> engine_unit_order(std::vector<UnitSpec> extra = {});

/// Prints the units in their opening order ("--units"): the start, then
/// each unit with its phase (where not "services") and what it needs, may
/// use, provides and closes after, one
/// plain line each, then the close order, a name a line. Answers the exit
/// code.
int print_unit_graph(std::FILE* out);

}  // namespace brackmoor::engine
