/*
 * Looks up what a terminal session's chat works in, turns that into the scope its tool calls
 * receive, and recognises the work board's tool names. The lookup copies what it needs out of the
 * workspace, so the later steps need no lock. A separate guard discards a session chat on
 * destruction unless its id was taken out first.
 */
#include "app-core/native_sessions/native_session_chats.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/saving.h"
#include "app-core/records/access.h"

namespace brackmoor::core {

namespace {

// This prefix is 13 bytes long, one more than the floor below.
constexpr std::string_view kProjectWorkPrefix = "project_work_";
constexpr std::string_view kProjectHistoryTool = "project_history";
/// The bare prefix counts; a name must be longer than this to pass.
constexpr std::size_t kProjectWorkNameFloor = 12;

}  // namespace

// The chat and project pointers refer into the workspace, so the result is built inside the
// callback and holds its own id. The chat is checked first because its project_id is needed to
// find the project.
Result<NativeSessionChat> native_session_chat_context(AppCore& core, std::string_view chat_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> Result<NativeSessionChat> {
    const Chat* chat = find_chat(workspace, chat_id);
    if (!chat || !chat->internal_native) return std::unexpected(CoreError::invalid(kNativeChatGoneText));
    const Project* project = find_project(workspace, chat->project_id);
    if (!project) return std::unexpected(CoreError::invalid(kChooseProjectFirstText));
    return NativeSessionChat{.chat_id = chat->id,
                             .project = chat_worktree_context(workspace, *project, *chat),
                             .access = effective_access(*project, *chat),
                             .internal_chat = false,
                             .git_enabled = git_enabled(workspace.settings)};
  });
}

ToolScope native_session_tool_scope(const NativeSessionChat& chat) {
  return ToolScope{.chat_id = chat.chat_id,
                   .project_id = chat.project.id,
                   .project_name = chat.project.name,
                   .project_path = chat.project.root,
                   .access = chat.access,
                   .internal_chat = chat.internal_chat,
                   .git_enabled = chat.git_enabled};
}

// For example, "project_work" has 12 bytes and fails, "project_work_" passes, and
// "project_history_x" fails because that name must match exactly.
bool is_project_work_tool(std::string_view name) {
  return (name.size() > kProjectWorkNameFloor && name.starts_with(kProjectWorkPrefix)) || name == kProjectHistoryTool;
}

NativeChatDiscardGuard::NativeChatDiscardGuard(std::string chat_id, std::shared_ptr<AppCore> core)
    : chat_id_(std::move(chat_id)), core_(std::move(core)) {}

// Moving an optional leaves the source engaged, so the id is exchanged for nullopt; otherwise the
// source's destructor could act on the chat too.
NativeChatDiscardGuard::NativeChatDiscardGuard(NativeChatDiscardGuard&& other) noexcept
    : chat_id_(std::exchange(other.chat_id_, std::nullopt)), core_(std::move(other.core_)) {}

// Hands its core reference to the discard. A guard whose id was taken or moved away, or that has
// no core, does nothing.
NativeChatDiscardGuard::~NativeChatDiscardGuard() {
  if (chat_id_ && core_) spawn_discard_empty_native_chat(std::move(core_), *chat_id_);
}

std::optional<std::string> NativeChatDiscardGuard::take_chat_id() { return std::exchange(chat_id_, std::nullopt); }

}  // namespace brackmoor::core
