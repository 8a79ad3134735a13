// A chat's working context as host actions and the host's services see it.
#pragma once

#include "app-core/cancel/cancel.h"

#include <optional>
#include <string>

namespace brackmoor::core {

/// The refusal of work that needs a project when the request names none, or
/// one that does not exist.
inline constexpr const char* kChooseProjectFirstText = "Choose a project first.";

/// The project as a chat sees it: its folder is the managed worktree's when
/// the chat works in one.
struct ChatProject {
  std::string id;
  std::string name;
  std::string root;
  friend bool operator==(const ChatProject&, const ChatProject&) = default;
};
using ProjectRef = ChatProject;

/// A chat's working context: the chat, its project, the combined access and
/// a cancellation scope owned by the work that asked for it.
struct ChatWorkspace {
  std::optional<std::string> chat_id;
  std::optional<ChatProject> project;
  /// "read", "ask", "workspace" or "full" with a chat and project; the
  /// project's own text with a project alone; absent without a project.
  std::optional<std::string> access;
  CancelHandle scope;
};
using HostActionContext = ChatWorkspace;

}  // namespace brackmoor::core
