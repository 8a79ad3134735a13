// The desktop's page-API names that the core hands to the desktop host and
// no subsystem serves yet, held as placeholder rows: each goes down the
// host's native service chain. A subsystem that comes to serve one deletes
// its row here; the start refuses a placeholder that a subsystem serves.
#pragma once

#include "app-core/core/subsystem.h"

#include <string_view>

namespace brackmoor::core {

/// The host methods nobody serves yet, as placeholder rows with their gates.
Subsystem desktop_method_placeholders();

/// One of those host methods, compared exactly.
bool is_host_method(std::string_view method);

}  // namespace brackmoor::core
