// The desktop's page-API names that the core hands to the desktop host and
// no unit serves yet, held as placeholder rows: each goes down the
// host's native service chain. A unit that comes to serve one deletes
// its row here; the start refuses a placeholder that a unit serves.
#pragma once

#include "app-core/core/unit.h"

#include <string_view>

namespace brackmoor::core {

/// The host methods nobody serves yet, as placeholder rows with their gates.
Unit desktop_method_placeholders();

/// One of those host methods, compared exactly.
bool is_host_method(std::string_view method);

}  // namespace brackmoor::core
