// The machine the host runs on, as projects see it.
#pragma once

#include "app-core/core/chat_workspace.h"
#include "app-core/core/core_names.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace brackmoor::core {

/// The host's environment as the core reaches it.
class EnvironmentHost {
 public:
  /// The role's name, as the host's lock check says it.
  static constexpr std::string_view kRoleName = "environment";

  virtual ~EnvironmentHost() = default;
  /// What the host tells about itself ("host-info").
  virtual Task<bj::value> host_environment() = 0;
  /// The project folder a path names, resolved; refused when it is no folder.
  virtual Task<Result<std::string>> resolve_project_directory(std::string path) = 0;
  /// The environment receipt of the project for an observed operation: the
  /// environment's id and the states of the operation's path and program.
  /// Reads the file system away from the run time's threads; never fails.
  virtual Task<bj::object> probe_environment(ProjectRef project, bj::value operation) = 0;
};

}  // namespace brackmoor::core
