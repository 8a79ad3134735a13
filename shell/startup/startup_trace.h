// The start-up trace: one line per stage appended to the file named by
// BRACKMOOR_STARTUP_TRACE, "{pid} {stage}\n". Nothing else goes there.
#pragma once

#include <string_view>

namespace brackmoor::shell {

/// Appends the stage when tracing is on; never fails.
void trace_startup_stage(std::string_view stage);

}  // namespace brackmoor::shell
