// "action-select": ties a chat to one Action Item of its project's work
// board, or unties it.
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/mutate_chats/operations.h"

#include <string>
#include <string_view>

namespace brackmoor::core::mutations {

namespace {

constexpr std::string_view kOpenProjectChat = "Open a project chat first.";
constexpr std::string_view kStopResponseFirst = "Stop this response before changing its selected Action Item.";
// The key in the chat's extra members under which the reference is kept.
constexpr std::string_view kActionItemRef = "actionItemRef";

}  // namespace

// Reads the project id, asks the host for the item, then writes the reference. The workspace is
// entered twice, because the host call in between suspends the coroutine.
Task<Status> action_select(MutationContext& context, const bj::value& value) {
  AppCore& core = *context.core;
  const std::string chat_id = text_member_of(value, "chatId");
  // The id is copied out, since a pointer to the chat could not be relied on after the host call.
  const std::optional<std::string> project_id =
      read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<std::string> {
        const Chat* chat = find_chat(workspace, chat_id);
        if (!chat) return std::nullopt;
        return chat->project_id;
      });
  if (!project_id) co_return std::unexpected(CoreError::invalid(std::string(kOpenProjectChat)));
  if (is_chat_running(core, chat_id)) co_return std::unexpected(CoreError::invalid(std::string(kStopResponseFirst)));

  // The stored reference is the work board's own, never the text as sent.
  bj::value reference = nullptr;
  // A "ref" that is missing or null skips the host call and leaves the reference null, which
  // unties the chat.
  if (const bj::value& requested = member_of(value, "ref"); !requested.is_null()) {
    bj::object request{{"projectId", *project_id}, {"ref", requested}};
    std::string action = "core:project-work-get";
    auto answer =
        co_await run_internal_host_action(context.host->role<ActionHost>(), std::move(action), std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    reference = member_of(answer->value, "ref");
  }

  with_workspace(core, [&](WorkspaceState& workspace) {
    // The chat is looked up again because it may have gone during the host call. In that case
    // nothing is written.
    if (Chat* chat = find_chat(workspace, chat_id)) chat->extra[kActionItemRef] = std::move(reference);
  });
  co_return Status();
}

}  // namespace brackmoor::core::mutations
