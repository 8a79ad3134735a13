// How a child process ended, as job records and terminal sessions say it:
// the exit code, or the name of the signal that ended it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brackmoor::common::os {
struct ExitStatus;
}  // namespace brackmoor::common::os

namespace brackmoor::files {

/// The process group's end: the code, or none with the signal's name.
struct ExitData {
  std::optional<std::int32_t> code;
  std::optional<std::string> signal;
  bool operator==(const ExitData&) const = default;
};

/// The code of `status`, or the name of its signal: "SIGKILL" for 9, "SIG"
/// and the number for a signal without a name.
ExitData exit_data_of(const common::os::ExitStatus& status);

}  // namespace brackmoor::files
