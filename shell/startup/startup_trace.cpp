/*
 * Appends one line per call to the file named in the environment, opening and closing it each
 * time, so no descriptor is kept between stages.
 */
#include "shell/startup/startup_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/os/files.h"

namespace brackmoor::shell {

void trace_startup_stage(std::string_view stage) {
  const char* path = std::getenv("BRACKMOOR_STARTUP_TRACE");
  if (path == nullptr || *path == '\0') return;
  // O_APPEND keeps earlier lines; mode 0600 applies only on creation.
  const common::os::UniqueFd file(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!file) return;
  std::string line = std::to_string(::getpid());
  line += ' ';
  line += stage;
  line += '\n';
  // One write, so lines of concurrent writers never interleave.
  (void)!::write(file.get(), line.data(), line.size());
}

}  // namespace brackmoor::shell
