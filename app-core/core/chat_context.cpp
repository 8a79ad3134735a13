#include "app-core/core/chat_context.h"

#include "app-core/core/locked_steps.h"
#include "common/async/offload.h"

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

void note_view_length(AppCore& core, bool written, std::size_t length, std::size_t limit) {
  core.state_view_bytes.store(written ? length : limit + 1, std::memory_order_relaxed);
}

/// The view appended to `out` under the core lock, in room taken at once
/// for a view as long as the last.
void append_view(AppCore& core, const StateViewInputs& inputs, std::string& out) {
  const std::size_t start = out.size();
  const std::size_t last = core.state_view_bytes.load(std::memory_order_relaxed);
  out.reserve(out.size() + last + last / 8);
  read_workspace(core, [&](const WorkspaceState& workspace) { (void)append_state_view(out, workspace, inputs); });
  note_view_length(core, true, out.size() - start, std::string::npos);
}

}  // namespace

void append_workspace_state_view(AppCore& core, std::string& out) { append_view(core, state_view_inputs(core), out); }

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

namespace {

/// Which view a writing is for: the events' form (also the mutations'
/// answer) or the "state" command's, which lists the running chats.
struct ViewAsk {
  bool command = false;
  std::vector<std::string> running_chats;
  /// The longest view the asker takes: the window's line for an event.
  std::size_t limit = std::string::npos;
};

/// What an asker finds under the core lock: a view to take now (none when
/// it passed the asker's limit), a writing to wait for, or the copy of the
/// records its own writing starts from.
struct ViewFound {
  bool answered = false;
  std::shared_ptr<const std::string> text;
  std::shared_ptr<ViewWriting> joined;
  std::uint64_t seen = 0;
  std::shared_ptr<ViewWriting> mine;
  std::optional<WorkspaceState> records;
};

/// A view found longer than the asker's limit counts as none.
std::shared_ptr<const std::string> within(std::shared_ptr<const std::string> text, std::size_t limit) {
  return text && text->size() <= limit ? std::move(text) : nullptr;
}

ViewFound find_view(StateViewSlot& slot, const ViewAsk& ask) {
  ViewFound found;
  if (ask.command) {
    const KeptCommandView& command = slot.command;
    if (command.view.changes == slot.changes && command.running_chats == ask.running_chats) {
      found.text = command.small ? command.small : command.view.text.lock();
    }
  } else if (slot.kept.changes == slot.changes) {
    found.text = slot.kept.text.lock();
  }
  if (found.text) {
    found.answered = true;
    found.text = within(std::move(found.text), ask.limit);
    return found;
  }
  std::shared_ptr<ViewWriting>& writing = ask.command ? slot.writing_command : slot.writing;
  // A writing with a shorter limit than the asker's may end without the view.
  if (writing && !writing->ended && writing->changes == slot.changes && writing->limit >= ask.limit &&
      writing->running_chats == ask.running_chats) {
    found.joined = writing;
    found.seen = writing->ended_signal.generation();
    return found;
  }
  // The records' copy shares every chat's messages: it costs the core lock
  // a few small records per chat, not the view's bytes.
  found.records.emplace(slot.workspace);
  found.mine = std::make_shared<ViewWriting>();
  found.mine->changes = slot.changes;
  found.mine->running_chats = ask.running_chats;
  found.mine->limit = ask.limit;
  writing = found.mine;
  return found;
}

/// Ends a writing under the core lock: its text (none when its writer went
/// away or the view passed its limit) goes to its waiters, and to the kept
/// views while the workspace is as it was copied. The waiters are woken
/// after the lock is let go.
void end_writing(AppCore& core, const std::shared_ptr<ViewWriting>& writing, bool command,
                 std::shared_ptr<const std::string> text, bool abandoned) {
  with_state_view_slot(core, [&](StateViewSlot& slot) {
    writing->ended = true;
    writing->abandoned = abandoned;
    writing->text = text;
    std::shared_ptr<ViewWriting>& current = command ? slot.writing_command : slot.writing;
    if (current == writing) current = nullptr;
    if (!text || slot.changes != writing->changes) return;
    if (command) {
      slot.command.view = KeptStateView{.text = text, .changes = writing->changes};
      slot.command.running_chats = writing->running_chats;
      slot.command.small = text->size() <= kKeptCommandViewBytes ? text : nullptr;
    } else if (!core.events || text->size() <= core.events->view_limit()) {
      // The events take it only when it fits their line.
      slot.kept = KeptStateView{.text = text, .changes = writing->changes};
    }
  });
  writing->ended_signal.notify_all();
}

/// Lets the waiters of a writing whose writer went away (its task ended
/// at the pool's await) write the view themselves.
struct WritingGuard {
  AppCore& core;
  std::shared_ptr<ViewWriting> writing;
  bool command;
  bool done = false;
  ~WritingGuard() {
    if (done) return;
    try {
      end_writing(core, writing, command, nullptr, true);
    } catch (...) {
      // The core lock broke: the core is unhealthy and its views no longer matter.
    }
  }
};

Task<std::shared_ptr<const std::string>> written_view(std::shared_ptr<AppCore> core, ViewAsk ask,
                                                      std::optional<ViewFound> found_first = std::nullopt) {
  for (;;) {
    ViewFound found;
    if (found_first) {
      found = std::move(*found_first);
      found_first.reset();
    } else {
      if (ask.command) ask.running_chats = running_chat_ids(*core);
      found = with_state_view_slot(*core, [&ask](StateViewSlot& slot) { return find_view(slot, ask); });
    }
    if (found.answered) co_return std::move(found.text);
    if (found.joined) {
      co_await found.joined->ended_signal.wait_since(found.seen);
      auto [abandoned, text] = with_state_view_slot(*core, [&found](StateViewSlot&) {
        return std::pair(found.joined->abandoned, found.joined->text);
      });
      if (abandoned) continue;
      co_return within(std::move(text), ask.limit);
    }
    WritingGuard guard{*core, found.mine, ask.command};
    const std::size_t last = core->state_view_bytes.load(std::memory_order_relaxed);
    const std::size_t limit = ask.limit;
    // Written on the blocking pool: the view's bytes hold neither the core
    // lock nor the engine's I/O thread. The job owns all it reads (the
    // records' copy is let go there too), so an asker that goes away while
    // it runs leaves it nothing to miss. After a view that passed the
    // limit, the next is counted first: one too large is found without
    // taking room for most of it. The events' form goes into room the
    // window keeps from earlier large lines.
    std::shared_ptr<std::string> room =
        !ask.command && core->events ? core->events->view_room() : std::make_shared<std::string>();
    auto write = [records = std::move(*found.records), version = core->app_version,
                  warnings = core->setting_warnings, notices = core->storage_notices,
                  running = found.mine->running_chats, command = ask.command, last, limit,
                  text = std::move(room)]() mutable {
      WorkspaceState workspace = std::move(records);
      StateViewInputs inputs{.app_version = version, .setting_warnings = warnings, .storage_notices = notices};
      if (command) inputs.running_chats = &running;
      if (last > limit && !state_view_fits(workspace, inputs, limit)) return std::shared_ptr<const std::string>();
      text->clear();
      if (last <= limit) text->reserve(last + last / 8);
      if (!append_state_view(*text, workspace, inputs, limit)) return std::shared_ptr<const std::string>();
      return std::shared_ptr<const std::string>(std::move(text));
    };
    std::shared_ptr<const std::string> text = co_await common::async::offload(core->blocking_pool, std::move(write));
    note_view_length(*core, text != nullptr, text ? text->size() : 0, limit);
    guard.done = true;
    end_writing(*core, found.mine, ask.command, text, false);
    co_return text;
  }
}

ViewAsk event_view_ask(const AppCore& core) {
  return ViewAsk{.command = false, .running_chats = {}, .limit = core.events ? core.events->view_limit() : std::string::npos};
}

}  // namespace

/// The records' copy a start took, until its writing takes it; a start let
/// go of before that lets its writing's waiters write the view themselves.
struct EventViewStart::Found {
  ViewFound found;
  std::weak_ptr<AppCore> core;
  ~Found() {
    if (!found.mine) return;
    std::shared_ptr<AppCore> owner = core.lock();
    if (owner) const WritingGuard abandoned{*owner, found.mine, false};
  }
};

EventViewStart::EventViewStart() = default;
EventViewStart::EventViewStart(EventViewStart&&) noexcept = default;
EventViewStart& EventViewStart::operator=(EventViewStart&&) noexcept = default;
EventViewStart::~EventViewStart() = default;

EventViewStart start_event_state_view(AppCore& core, const EventViewQueued& queued) {
  const ViewAsk ask = event_view_ask(core);
  EventViewStart start;
  start.found_ = std::make_unique<EventViewStart::Found>();
  start.found_->core = core.weak_from_this();
  start.found_->found = with_state_view_slot(core, [&ask, &queued](StateViewSlot& slot) {
    ViewFound found = find_view(slot, ask);
    queued(found.answered, found.text);
    return found;
  });
  start.answered = start.found_->found.answered;
  start.text = start.found_->found.text;
  return start;
}

Task<std::shared_ptr<const std::string>> event_state_view_written(std::shared_ptr<AppCore> core,
                                                                  EventViewStart start) {
  if (start.answered) co_return std::move(start.text);
  std::optional<ViewFound> found;
  if (start.found_) found.emplace(std::move(start.found_->found));
  co_return co_await written_view(core, event_view_ask(*core), std::move(found));
}

Task<std::shared_ptr<const std::string>> written_event_state_view(std::shared_ptr<AppCore> core) {
  co_return co_await written_view(core, event_view_ask(*core));
}

Task<std::shared_ptr<const std::string>> written_workspace_state_view(std::shared_ptr<AppCore> core) {
  co_return co_await written_view(std::move(core), ViewAsk{.command = false, .running_chats = {}});
}

Task<std::shared_ptr<const std::string>> shared_state_command_view(std::shared_ptr<AppCore> core) {
  co_return co_await written_view(std::move(core), ViewAsk{.command = true, .running_chats = {}});
}

Task<common::json::OutgoingValue> state_view_answer(std::shared_ptr<AppCore> core,
                                                    std::optional<std::string> created_chat_id) {
  if (created_chat_id) {
    const bool named = read_workspace(*core, [](const WorkspaceState& workspace) {
      return workspace.extra.contains("createdChatId");
    });
    // The view's own member of that name takes the new id where it stands.
    if (named) {
      bj::object view = workspace_state_view(*core);
      view["createdChatId"] = *created_chat_id;
      co_return common::json::OutgoingValue(bj::value(std::move(view)));
    }
  }
  std::shared_ptr<const std::string> view = co_await written_workspace_state_view(core);
  if (!created_chat_id) co_return common::json::OutgoingValue(common::json::WrittenJson{.text = {}, .shared = view});
  // The new chat's id closes the view, in a text of the answer's own copied
  // on the pool.
  auto close = [view = std::move(view), id = std::move(*created_chat_id)] {
    auto text = std::make_shared<std::string>();
    text->reserve(view->size() + id.size() + 24);
    text->append(*view, 0, view->size() - 1);
    *text += view->size() > 2 ? R"(,"createdChatId":)" : R"("createdChatId":)";
    common::json::write(*text, bj::value(bj::string(id)));
    text->push_back('}');
    return std::shared_ptr<const std::string>(std::move(text));
  };
  std::shared_ptr<const std::string> text = co_await common::async::offload(core->blocking_pool, std::move(close));
  co_return common::json::OutgoingValue(common::json::WrittenJson{.text = {}, .shared = std::move(text)});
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
