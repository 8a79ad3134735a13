// The known-failure check before a command runs: a command that already
// failed in the same environment of an ordinary chat's project, as a learned
// project-memory record shows, is refused with a text naming the record,
// unless the user's latest message asks for a retry. The check never fails:
// every problem on its way lets the command run.
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/records/project.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::core {

class AppCore;

inline constexpr std::string_view kKnownCommandFailureText =
    "This exact command already failed in the current OS/environment: {}. Use an appropriate alternative or recheck "
    "the environment. Memory {} can be edited or removed; an explicit user retry is allowed.";

/// A copy of the project of an ordinary chat (neither an internal agent, an
/// internal native nor a Multi-Model worker chat); none for an unknown chat,
/// another kind of chat or a missing project.
std::optional<Project> operational_chat_project(AppCore& core, std::string_view chat_id);

/// Whether the memory record's observed operation still holds in the
/// project's current environment at `now_ms` (Unix milliseconds); a record
/// without an observed operation always holds, a missing project never.
/// Probes the environment through the desktop host.
Task<bool> probe_project_environment(AppCore& core, std::string project_id, boost::json::value record,
                                     std::int64_t now_ms);
/// probe_project_environment now.
Task<bool> probe_project_environment(AppCore& core, std::string project_id, boost::json::value record);

/// The refusal for `command` about to run in the chat at `now_ms`, or
/// nothing when it may run.
Task<std::optional<std::string>> check_known_command_failure(AppCore& core, std::string chat_id, std::string command,
                                                             std::int64_t now_ms);
/// check_known_command_failure now.
Task<std::optional<std::string>> check_known_command_failure(AppCore& core, std::string chat_id, std::string command);

}  // namespace brackmoor::core
