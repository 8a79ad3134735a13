/*
 * Words how a process ended, preferring its exit code to a signal.
 */
#include "browser-controller/launch/exit_status_text.h"

#include "common/os/child.h"

#include <fmt/format.h>

namespace brackmoor::browser {

std::string exit_status_text(const common::os::ExitStatus& status) {
  // Presence is tested, not value, so code 0 gives "exit code: 0".
  if (status.code) return fmt::format("exit code: {}", *status.code);
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  return "unknown exit status";
}

}  // namespace brackmoor::browser
