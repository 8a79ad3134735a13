#include "files/jobs/exit_data.h"

#include "common/os/child.h"

#include <string.h>

namespace brackmoor::files {

ExitData exit_data_of(const common::os::ExitStatus& status) {
  ExitData data;
  if (status.code) data.code = *status.code;
  if (status.signal) {
    const char* abbreviation = ::sigabbrev_np(*status.signal);
    data.signal = std::string("SIG") + (abbreviation ? abbreviation : std::to_string(*status.signal));
  }
  return data;
}

}  // namespace brackmoor::files
