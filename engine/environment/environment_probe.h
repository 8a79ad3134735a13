// The environment a project's commands run in, as a receipt the core keeps
// with an observed command and compares later: an id over the shell, the
// search path, the platform, the active Python environments and the
// project's package and virtual-environment files, the state of the file the
// operation named and where its program is found. Plain synchronous file
// work: the desktop host runs it on the blocking pool.
#pragma once

#include "app-core/core/chat_workspace.h"

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::engine::environment_unit {

/// The process environment variables the probe reads, as raw bytes; none
/// when unset.
struct ProbeVariables {
  std::optional<std::string> shell;
  std::optional<std::string> path;
  std::optional<std::string> virtual_env;
  std::optional<std::string> conda_prefix;
};

/// SHELL, PATH, VIRTUAL_ENV and CONDA_PREFIX as the engine's process has them now.
ProbeVariables current_probe_variables();

/// {"bytes": size, "modified": nanoseconds since 1970 as decimal text, or
/// null before 1970} of the path, links followed; null when its metadata
/// cannot be read.
boost::json::value path_state(std::string_view path);

/// The environment receipt for the project and the operation's
/// "capability" and "path": "id", "os", "architecture", "shell",
/// "pathState", "executableState", "resolvedExecutable". Equal environments
/// and files give equal receipts; never fails.
boost::json::object probe_environment(const core::ProjectRef& project, const boost::json::value& operation,
                                      const ProbeVariables& variables);

}  // namespace brackmoor::engine::environment_unit
