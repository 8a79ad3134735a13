// Access levels: what a chat may do in its project. A chat never exceeds
// its project.
#pragma once

#include "app-core/records/chat.h"
#include "app-core/records/project.h"

#include <string>
#include <string_view>

namespace brackmoor::core {

/// From least to most.
enum class AccessLevel { Read, Ask, Workspace, Full };

/// "read", "ask", "workspace" or "full".
std::string_view access_level_text(AccessLevel level);
/// A project's level: "ask", "workspace" and "full" as written, any other
/// text "read".
AccessLevel project_access_level(std::string_view project_access);
/// A chat's level in a project at `project`: "inherit" keeps the project's
/// level; "ask", "workspace" and "full" give the lower of the two; "read"
/// and any other text give Read.
AccessLevel chat_access_level(AccessLevel project, std::string_view chat_access);
/// The level text that `chat` works at in `project`.
std::string effective_access(const Project& project, const Chat& chat);

}  // namespace brackmoor::core
