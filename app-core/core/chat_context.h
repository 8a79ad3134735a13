// Finding chats and projects, a chat's working folder and context, and the
// state view the front end receives.
#pragma once

#include "app-core/core/app_core.h"
#include "app-core/core/chat_workspace.h"
#include "app-core/records/access.h"

namespace brackmoor::core {

inline constexpr const char* kChatNotFoundText = "Chat not found.";

/// The first chat (project) in list order with exactly this id.
Chat* find_chat(WorkspaceState& workspace, std::string_view chat_id);
const Chat* find_chat(const WorkspaceState& workspace, std::string_view chat_id);
/// The chat's first message with exactly this id.
Message* find_message(Chat& chat, std::string_view message_id);
const Message* find_message(const Chat& chat, std::string_view message_id);
Project* find_project(WorkspaceState& workspace, std::string_view project_id);
const Project* find_project(const WorkspaceState& workspace, std::string_view project_id);

/// Among the chat and up to seven ancestors of its project, the first that
/// carries "managedWorktree".
const Chat* find_managed_worktree_chat(const WorkspaceState& workspace, const Chat& chat);
/// The project as the chat sees it, with the worktree's folder as its root
/// when the chat works in one made from this project.
ChatProject chat_worktree_context(const WorkspaceState& workspace, const Project& project, const Chat& chat);

/// Resolves a chat (or else a project) into its working context with a new
/// cancellation scope that engine shutdown reaches. Never fails.
ChatWorkspace resolve_chat_workspace(AppCore& core, const std::optional<std::string>& chat_id,
                                     const std::optional<std::string>& project_id);

/// The front-end state view of the workspace.
bj::object workspace_state_view(AppCore& core);
/// The same view as JSON text, written straight from the records and
/// appended to `out`, in room taken at once for a view as long as the last.
void append_workspace_state_view(AppCore& core, std::string& out);
/// The "state" command's view (the state view with "runningChats"), written
/// as JSON text under the core lock without a tree in between.
std::string state_command_view_text(AppCore& core);
/// The state view as the events carry it, written on the blocking pool from
/// a copy of the records taken under the core lock: the one kept while the
/// workspace has not changed since, else the one another asker is writing
/// for the same workspace, else a new one, which the events then share while
/// it fits their line.
Task<std::shared_ptr<const std::string>> written_workspace_state_view(std::shared_ptr<AppCore> core);
/// The events' view the same way, none when it would pass the window's line.
Task<std::shared_ptr<const std::string>> written_event_state_view(std::shared_ptr<AppCore> core);

/// The events' view as the workspace stands at the call: the kept one when
/// it is current (`answered`; `text` none when it passed the window's line),
/// else the one being written for the workspace as it stands, else a copy
/// of the records taken at the call for a writing of its own.
/// What start_event_state_view calls in its hold: the view's text when it
/// was at hand (answered), else none.
using EventViewQueued = std::function<void(bool answered, const std::shared_ptr<const std::string>& text)>;

class EventViewStart {
 public:
  EventViewStart();
  EventViewStart(EventViewStart&&) noexcept;
  EventViewStart& operator=(EventViewStart&&) noexcept;
  ~EventViewStart();

  bool answered = false;
  std::shared_ptr<const std::string> text;

 private:
  struct Found;
  std::unique_ptr<Found> found_;
  friend EventViewStart start_event_state_view(AppCore& core, const EventViewQueued& queued);
  friend Task<std::shared_ptr<const std::string>> event_state_view_written(std::shared_ptr<AppCore> core,
                                                                           EventViewStart start);
};
/// Takes the start under the core lock, and calls `queued` in that same hold
/// with whether the view was at hand and its text, so that an event queued
/// there keeps the order of the workspace states its view shows.
EventViewStart start_event_state_view(AppCore& core, const EventViewQueued& queued);
/// The view the start found, or the one written on the blocking pool from
/// what it copied.
Task<std::shared_ptr<const std::string>> event_state_view_written(std::shared_ptr<AppCore> core,
                                                                  EventViewStart start);
/// The "state" command's view the same way: the one the last "state"
/// answer carried while the workspace has not changed since, the same chats
/// are running and an answer still holds it (one waiting to be written) or
/// it is small enough for the core to keep (kKeptCommandViewBytes), else the
/// one being written for them, else a new one.
Task<std::shared_ptr<const std::string>> shared_state_command_view(std::shared_ptr<AppCore> core);
/// A mutation's answer: the state view, with "createdChatId" when the
/// mutation made a chat.
Task<common::json::OutgoingValue> state_view_answer(std::shared_ptr<AppCore> core,
                                                    std::optional<std::string> created_chat_id);

/// Neither "internalAgent" nor "internalNative" is set.
bool is_visible_chat(const Chat& chat);

}  // namespace brackmoor::core
