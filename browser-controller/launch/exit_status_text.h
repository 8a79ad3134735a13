// How the browser controller writes how a process ended.
#pragma once

#include <string>

namespace brackmoor::common::os {
struct ExitStatus;
}

namespace brackmoor::browser {

/// "exit code: N" for an exit, "signal: N" for a signal that ended it, and
/// "unknown exit status" when something else reaped the process first.
std::string exit_status_text(const common::os::ExitStatus& status);

}  // namespace brackmoor::browser
