// One of the core's own features as its folder declares it: the name it
// takes among the engine's units and the unit it builds from the core
// alone, opening nothing. A folder declared with brackmoor_core_feature
// (app-core/CMakeLists.txt) defines `CoreFeature <folder>_feature()`; the
// build lists those folders for the engine, which opens each feature as
// one of its units, so that nothing central names them.
#pragma once

#include "app-core/core/unit.h"

#include <string_view>

namespace brackmoor::core {

struct CoreFeature {
  std::string_view name;
  Unit (*build)();
};

}  // namespace brackmoor::core
