// The desktop's five project-memory commands: a gate that checks the
// project, the optional chat and the fields each command may carry before
// the host's memory operation runs, and tells the front end when a
// project's memory changed.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string_view>
#include <vector>

namespace brackmoor::core {

class AppCore;
struct CommandRow;

inline constexpr std::string_view kMemorySelectProjectText = "Select a project";
inline constexpr std::string_view kMemoryChatOfOtherProjectText = "Chat does not belong to this project";
inline constexpr std::string_view kMemoryUnknownActionText = "Unknown memory action";
inline constexpr std::string_view kMemoryUnsupportedFieldsText = "Unsupported memory fields";
inline constexpr std::string_view kMemoryLearningOnOffText = "Learning must be on or off";

/// Runs "project-memory-list", "-search", "-save", "-delete" or "-settings"
/// with its arguments; a save, deletion or settings change that succeeds
/// sends {"type": "project-memory-changed", "projectId"}.
Task<Result<bj::value>> run_project_memory_command(AppCore& core, std::string_view command, bj::value args);

/// The five commands as the core's command rows, served once the front end is ready.
std::vector<CommandRow> project_memory_command_rows();

}  // namespace brackmoor::core
