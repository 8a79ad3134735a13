// The chats that manual terminal sessions work for: a session's working
// context, the guard that removes a session chat nobody wrote to, and the
// names of the work board's tools.
#pragma once

#include "app-core/core/chat_workspace.h"
#include "app-core/core/core_names.h"
#include "app-core/core/tool_provider.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::core {

class AppCore;

/// A session's chat that is gone, or no longer a session chat.
inline constexpr const char* kNativeChatGoneText = "This native session's chat no longer exists.";

/// What a terminal session works in: its chat, the chat's project (the
/// managed worktree's folder where the chat works in one), the chat's
/// effective access and the Git switch.
struct NativeSessionChat {
  std::string chat_id;
  ChatProject project;
  /// "read", "ask", "workspace" or "full".
  std::string access;
  /// A session chat is never handled as an internal agent chat.
  bool internal_chat = false;
  /// The setting "git" has "enabled" true.
  bool git_enabled = false;
};

/// The working context of a session's chat, under the core lock: Invalid
/// "This native session's chat no longer exists." when no chat has the id or
/// it is not marked "internalNative", Invalid "Choose a project first." when
/// its project is gone.
Result<NativeSessionChat> native_session_chat_context(AppCore& core, std::string_view chat_id);

/// The session's context as its tool calls receive it.
ToolScope native_session_tool_scope(const NativeSessionChat& chat);

/// The work board's tools: a name of more than 12 bytes that begins with
/// "project_work_", or exactly "project_history". Bytes, case-sensitive.
bool is_project_work_tool(std::string_view name);

/// Held by a session host for the session chat it made: when released, the
/// chat is removed if it still holds no message, and the workspace saved in
/// the background. Taking the chat id out disarms it.
class NativeChatDiscardGuard {
 public:
  NativeChatDiscardGuard(std::string chat_id, std::shared_ptr<AppCore> core);
  /// The moved-from guard releases nothing.
  NativeChatDiscardGuard(NativeChatDiscardGuard&& other) noexcept;
  NativeChatDiscardGuard& operator=(NativeChatDiscardGuard&&) = delete;
  NativeChatDiscardGuard(const NativeChatDiscardGuard&) = delete;
  NativeChatDiscardGuard& operator=(const NativeChatDiscardGuard&) = delete;
  ~NativeChatDiscardGuard();

  /// The chat id, once; the guard then releases nothing.
  std::optional<std::string> take_chat_id();

 private:
  std::optional<std::string> chat_id_;
  std::shared_ptr<AppCore> core_;
};

}  // namespace brackmoor::core
