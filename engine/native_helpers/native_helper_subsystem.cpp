#include "engine/native_helpers/native_helper_subsystem.h"

#include <utility>

namespace brackmoor::engine::host {

namespace {

Task<void> close_helpers(NativeHelpersHandle helpers) {
  if (helpers) helpers->close();
  co_return;
}

}  // namespace

core::Subsystem native_helper_subsystem(const SubsystemStart& start) {
  core::Subsystem unit;
  unit.name = "native helpers";
  unit.hooks.shutdown = [helpers = start.native_helpers] { return close_helpers(helpers); };
  return unit;
}

}  // namespace brackmoor::engine::host
