/*
 * Serves the values fixed at construction and reads the Git program from the environment each time
 * its options are asked for.
 */
#include "engine/unit/session_services.h"

#include <cstdlib>
#include <utility>

namespace brackmoor::engine {

DesktopSessionServices::DesktopSessionServices(std::filesystem::path payload_folder, std::string version,
                                               std::shared_ptr<const updates::UpdateRuntime> update_runtime)
    : payload_folder_(std::move(payload_folder)),
      version_(std::move(version)),
      update_runtime_(std::move(update_runtime)) {}

std::shared_ptr<const updates::UpdateRuntime> DesktopSessionServices::update_runtime() const {
  return update_runtime_;
}

GitOptions DesktopSessionServices::git_options() const {
  GitOptions options;
  // A variable set to empty text still counts as set: the option then holds an empty path, which
  // is not absolute.
  if (const char* executable = std::getenv("BRACKMOOR_GIT_EXECUTABLE")) options.git_executable = executable;
  return options;
}

}  // namespace brackmoor::engine
