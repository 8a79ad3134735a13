// The desktop's page-API names that the core hands to the desktop host,
// held as placeholder rows until a subsystem serves them: each goes down the
// host's native service chain, and a subsystem's row of the same name
// replaces it.
#pragma once

#include "app-core/core/subsystem.h"

#include <string_view>

namespace brackmoor::core {

/// The 101 host methods, "shared-browser:layout" and every other
/// "shared-browser:…" name, as placeholder rows with their gates.
Subsystem desktop_method_placeholders();

/// One of the 101 host methods, compared exactly ("shared-browser:…" names are not).
bool is_host_method(std::string_view method);

}  // namespace brackmoor::core
