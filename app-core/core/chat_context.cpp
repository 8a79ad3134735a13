#include "app-core/core/chat_context.h"

#include "app-core/core/locked_steps.h"

namespace brackmoor::core {

namespace {

template <class List>
auto* find_by_id(List& list, std::string_view id) {
  for (auto& item : list) {
    if (item.id == id) return &item;
  }
  return static_cast<decltype(&list.front())>(nullptr);
}

constexpr int kWorktreeSearchDepth = 8;

}  // namespace

Chat* find_chat(WorkspaceState& workspace, std::string_view chat_id) { return find_by_id(workspace.chats, chat_id); }
const Chat* find_chat(const WorkspaceState& workspace, std::string_view chat_id) {
  return find_by_id(workspace.chats, chat_id);
}
Message* find_message(Chat& chat, std::string_view message_id) { return find_by_id(chat.messages, message_id); }
const Message* find_message(const Chat& chat, std::string_view message_id) {
  return find_by_id(chat.messages, message_id);
}
Project* find_project(WorkspaceState& workspace, std::string_view project_id) {
  return find_by_id(workspace.projects, project_id);
}
const Project* find_project(const WorkspaceState& workspace, std::string_view project_id) {
  return find_by_id(workspace.projects, project_id);
}

bool is_visible_chat(const Chat& chat) { return !chat.internal_agent && !chat.internal_native; }

const Chat* find_managed_worktree_chat(const WorkspaceState& workspace, const Chat& chat) {
  const Chat* current = &chat;
  for (int examined = 1;; ++examined) {
    if (current->extra.contains("managedWorktree")) return current;
    if (examined == kWorktreeSearchDepth || !current->parent_chat_id) return nullptr;
    const Chat* parent = find_chat(workspace, *current->parent_chat_id);
    if (!parent || parent->project_id != chat.project_id) return nullptr;
    current = parent;
  }
}

ChatProject chat_worktree_context(const WorkspaceState& workspace, const Project& project, const Chat& chat) {
  ChatProject context{.id = project.id, .name = project.name, .root = project.path};
  const Chat* owner = find_managed_worktree_chat(workspace, chat);
  if (!owner) return context;
  const bj::object* worktree = owner->extra.at("managedWorktree").if_object();
  if (!worktree) return context;
  const auto* parent = worktree->if_contains("parentProjectId");
  const auto* path = worktree->if_contains("path");
  if (parent && parent->is_string() && parent->get_string() == project.id && path && path->is_string()) {
    context.root = std::string(path->get_string());
  }
  return context;
}

ChatWorkspace resolve_chat_workspace(AppCore& core, const std::optional<std::string>& chat_id,
                                     const std::optional<std::string>& project_id) {
  CancelHandle scope = new_cancel_scope();
  with_run_state(core, [&](RunState& run) {
    std::erase_if(run.session_scopes, [](const WeakCancelHandle& weak) {
      auto listed = weak.lock();
      return !listed || is_cancelled(*listed);
    });
    run.session_scopes.push_back(scope.weak());
  });
  return read_workspace(core, [&](const WorkspaceState& workspace) {
    ChatWorkspace result{
        .chat_id = std::nullopt, .project = std::nullopt, .access = std::nullopt, .scope = std::move(scope)};
    const Chat* chat = chat_id ? find_chat(workspace, *chat_id) : nullptr;
    const Project* project = nullptr;
    if (chat) {
      project = find_project(workspace, chat->project_id);
    } else if (project_id) {
      project = find_project(workspace, *project_id);
    }
    if (chat) {
      result.chat_id = chat->id;
      if (project) {
        result.project = chat_worktree_context(workspace, *project, *chat);
        result.access = effective_access(*project, *chat);
      }
    } else if (project) {
      result.project = ChatProject{.id = project->id, .name = project->name, .root = project->path};
      result.access = project->access;
    }
    return result;
  });
}

namespace {

StateViewInputs state_view_inputs(const AppCore& core) {
  return StateViewInputs{.app_version = core.app_version,
                         .setting_warnings = core.setting_warnings,
                         .storage_notices = core.storage_notices};
}

}  // namespace

bj::object workspace_state_view(AppCore& core) {
  const StateViewInputs inputs = state_view_inputs(core);
  return read_workspace(core, [&](const WorkspaceState& workspace) { return build_state_view(workspace, inputs); });
}

namespace {

/// Room for a view as long as the last one, taken at once.
void reserve_view_room(const AppCore& core, std::string& out, std::size_t limit) {
  const std::size_t last = core.state_view_bytes.load(std::memory_order_relaxed);
  if (last <= limit) out.reserve(out.size() + last + last / 8);
}

/// The view appended to `out` (under the core lock); false when it would
/// pass `limit`. After a view that did not fit, the next is counted before
/// it is kept: a view too large is found without taking room for most of it.
bool append_view_locked(const AppCore& core, const WorkspaceState& workspace, const StateViewInputs& inputs,
                        std::string& out, std::size_t limit) {
  if (core.state_view_bytes.load(std::memory_order_relaxed) > limit && !state_view_fits(workspace, inputs, limit)) {
    return false;
  }
  return append_state_view(out, workspace, inputs, limit);
}

void note_view_length(AppCore& core, bool written, std::size_t length, std::size_t limit) {
  core.state_view_bytes.store(written ? length : limit + 1, std::memory_order_relaxed);
}

bool append_view(AppCore& core, const StateViewInputs& inputs, std::string& out,
                 std::size_t limit = std::string::npos) {
  const std::size_t start = out.size();
  reserve_view_room(core, out, limit);
  const bool written = read_workspace(
      core, [&](const WorkspaceState& workspace) { return append_view_locked(core, workspace, inputs, out, limit); });
  note_view_length(core, written, out.size() - start, limit);
  return written;
}

}  // namespace

void append_workspace_state_view(AppCore& core, std::string& out) { append_view(core, state_view_inputs(core), out); }

bool append_workspace_state_view(AppCore& core, std::string& out, std::size_t limit) {
  return append_view(core, state_view_inputs(core), out, limit);
}

std::shared_ptr<const std::string> shared_workspace_state_view(
    AppCore& core, const std::function<std::shared_ptr<std::string>()>& take_room, std::size_t limit) {
  std::shared_ptr<const std::string> kept = with_state_view_slot(core, [](StateViewSlot& slot) {
    return slot.kept.changes == slot.changes ? slot.kept.text.lock() : nullptr;
  });
  if (kept) return kept;
  std::shared_ptr<std::string> room = take_room();
  const StateViewInputs inputs = state_view_inputs(core);
  reserve_view_room(core, *room, limit);
  const bool written = with_state_view_slot(core, [&](StateViewSlot& slot) {
    if (!append_view_locked(core, slot.workspace, inputs, *room, limit)) return false;
    slot.kept.text = room;
    slot.kept.changes = slot.changes;
    return true;
  });
  note_view_length(core, written, room->size(), limit);
  if (!written) return nullptr;
  return room;
}

namespace {

std::vector<std::string> running_chat_ids(AppCore& core) {
  return with_run_state(core, [](const RunState& run) {
    std::vector<std::string> chat_ids;
    chat_ids.reserve(run.running.size());
    for (const auto& [chat_id, turn] : run.running) chat_ids.push_back(chat_id);
    return chat_ids;
  });
}

}  // namespace

std::shared_ptr<const std::string> shared_state_command_view(AppCore& core) {
  std::vector<std::string> running = running_chat_ids(core);
  std::shared_ptr<const std::string> kept = with_state_view_slot(core, [&running](StateViewSlot& slot) {
    const KeptCommandView& command = slot.command;
    const bool current = command.view.changes == slot.changes && command.running_chats == running;
    if (!current) return std::shared_ptr<const std::string>();
    return command.small ? command.small : command.view.text.lock();
  });
  if (kept) return kept;
  StateViewInputs inputs = state_view_inputs(core);
  inputs.running_chats = &running;
  auto text = std::make_shared<std::string>();
  reserve_view_room(core, *text, std::string::npos);
  with_state_view_slot(core, [&](StateViewSlot& slot) {
    (void)append_view_locked(core, slot.workspace, inputs, *text, std::string::npos);
    slot.command.view = KeptStateView{.text = text, .changes = slot.changes};
    slot.command.running_chats = running;
    slot.command.small = text->size() <= kKeptCommandViewBytes ? text : nullptr;
  });
  note_view_length(core, true, text->size(), std::string::npos);
  return text;
}

std::string state_command_view_text(AppCore& core) {
  std::vector<std::string> running = running_chat_ids(core);
  StateViewInputs inputs = state_view_inputs(core);
  inputs.running_chats = &running;
  std::string text;
  append_view(core, inputs, text);
  return text;
}

}  // namespace brackmoor::core
