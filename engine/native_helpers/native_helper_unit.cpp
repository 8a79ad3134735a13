#include "engine/native_helpers/native_helper_unit.h"

#include "engine/native_helpers/native_helpers.h"
#include "engine/unit/unit_spec.h"

#include <utility>

namespace brackmoor::engine::native_helpers_unit {

namespace {

Task<void> close_helpers(NativeHelpersHandle helpers) {
  if (helpers) helpers->close();
  co_return;
}

}  // namespace

Task<Result<core::Unit>> open_native_helper_unit(const UnitContext& context) {
  auto helpers = context.need<NativeHelpers>();
  if (!helpers) co_return std::unexpected(std::move(helpers.error()));
  core::Unit unit;
  unit.hooks.shutdown = [helpers = *helpers] { return close_helpers(helpers); };
  co_return unit;
}


std::vector<UnitSpec> native_helpers_unit_specs() {
  return {{.name = "native helpers",
           .open = open_native_helper_unit,
           .needs = services<NativeHelpers>(),
           // Its shutdown closes the helpers the start hands the units that need them.
           .phase = UnitPhase::Foundation}};
}

}  // namespace brackmoor::engine::native_helpers_unit
