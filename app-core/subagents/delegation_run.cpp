/*
 * Runs one turn in a job's child chat and turns what that turn left behind into the job's outcome.
 * The length of the child chat before the turn marks where its messages begin, and the same mark
 * serves the outcome and the copying of file changes to the parent's message. The changes are
 * gathered under the workspace lock, while indexing and events wait until it is released. The
 * launcher wraps this run in a callable that keeps the core alive.
 */
#include "app-core/subagents/delegation_run.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/events.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/core/saving.h"
#include "app-core/core/turn_neighbours.h"
#include "app-core/multi_model/worker_report.h"
#include "app-core/turn/turn_start.h"
#include "common/text/ids.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <vector>

namespace brackmoor::core {

namespace {

SubagentOutcome failed(std::string text, std::optional<bj::value> details = std::nullopt) {
  return SubagentOutcome{.completed = false, .text = std::move(text), .details = std::move(details)};
}

}  // namespace

Task<SubagentOutcome> run_worker_assignment(std::shared_ptr<AppCore> core, SubagentRun run, CancelHandle scope) {
  // Taken before the turn, so that messages of earlier turns in a reused chat stay out of this
  // job's outcome. With 4 messages here and 6 after the turn, the job owns those at positions 4
  // and 5.
  const std::optional<std::size_t> start = read_workspace(*core, [&](const WorkspaceState& workspace) {
    const Chat* chat = find_chat(workspace, run.chat_id);
    // Only a chat marked as an internal agent's is run; an ordinary chat id ends in the
    // unavailable text.
    if (!chat || !chat->internal_agent) return std::optional<std::size_t>();
    return std::optional<std::size_t>(chat->messages.size());
  });
  if (!start) co_return failed(kDelegatedChatUnavailableText);
  std::string prompt = run.multi_model ? run.prompt : std::string(kSubagentPreamble) + run.prompt;
  ActiveWorkGuard active(core);
  TurnOptions options;
  options.parent_cancel = scope;
  const Status turn = co_await start_message_turn(core, run.chat_id, std::move(prompt), {}, {}, std::move(options));

  // The messages are copied out, so the outcome is formed without holding the workspace.
  const std::vector<Message> messages = read_workspace(*core, [&](const WorkspaceState& workspace) {
    const Chat* chat = find_chat(workspace, run.chat_id);
    if (!chat) return std::vector<Message>();
    // The chat may have become shorter during the turn; the clamp then gives an empty range
    // instead of one past the end.
    const std::size_t from = std::min(*start, chat->messages.size());
    return std::vector<Message>(chat->messages.begin() + static_cast<std::ptrdiff_t>(from), chat->messages.end());
  });
  std::optional<bj::value> details;
  if (run.multi_model) details = bj::value(summarize_changed_paths(messages));
  SubagentOutcome outcome;
  // An error of the turn itself comes before anything the messages say; the details go along with
  // a failure too.
  if (!turn) {
    outcome = failed(turn.error().display(), std::move(details));
  } else {
    const Message* last = nullptr;
    // Searched from the end, since a turn may leave several assistant messages and the last one
    // carries the answer or the error.
    for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
      if (message->role == "assistant") {
        last = &*message;
        break;
      }
    }
    if (last && last->error) {
      outcome = failed(*last->error, std::move(details));
    } else if (last && !last->content.empty()) {
      outcome = SubagentOutcome{.completed = true, .text = last->content, .details = std::move(details)};
    } else {
      outcome = SubagentOutcome{.completed = true, .text = kNoTextSummaryText, .details = std::move(details)};
    }
  }
  // Done for failed turns as well: files changed before the failure still show in the parent's
  // message. The save comes after it, so that it includes the copied changes.
  finish_worker_assignment(*core, run, *start);
  (void)co_await save_workspace(core);
  co_return outcome;
}

SubagentRunner box_worker_launcher(std::shared_ptr<AppCore> core) {
  return [core = std::move(core)](SubagentRun run, CancelHandle scope) -> Task<SubagentOutcome> {
    return run_worker_assignment(core, std::move(run), std::move(scope));
  };
}

void finish_worker_assignment(AppCore& core, const SubagentRun& run, std::size_t start) {
  struct Copied {
    std::vector<bj::value> events;
    std::optional<Chat> parent;
  };
  TurnNeighbours* neighbours = core.turn_neighbours ? &core.turn_neighbours.under_core_lock() : nullptr;
  Copied copied = with_workspace(core, [&](WorkspaceState& workspace) {
    Copied out;
    const Chat* child = find_chat(workspace, run.chat_id);
    if (!child) return out;
    std::vector<bj::object> changes;
    const std::size_t from = std::min(start, child->messages.size());
    for (std::size_t i = from; i < child->messages.size(); ++i) {
      const Message& message = child->messages[i];
      if (!message.changes) continue;
      // Only changes that are JSON objects are carried over, because an id and a name are set on
      // each below.
      for (const bj::value& change : *message.changes) {
        if (const bj::object* object = change.if_object()) changes.push_back(*object);
      }
    }
    const std::string parent_id = child->parent_chat_id.value_or("");
    const std::string message_id = child->parent_message_id.value_or("");
    Chat* parent = find_chat(workspace, parent_id);
    Message* message = parent ? find_message(*parent, message_id) : nullptr;
    // Without changes or a parent message the result stays empty, so nothing is indexed and no
    // event is sent.
    if (changes.empty() || !message) return out;
    for (bj::object& change : changes) {
      change["id"] = common::text::new_uuid_v4();
      change["subagent"] = run.name;
      if (!message->changes) message->changes.emplace();
      // The message gets a copy here because the same object is moved into the event further down;
      // moving it first would store an emptied change.
      message->changes->push_back(change);
      const bj::object step{{"type", page_event("file-change")}};
      if (neighbours) neighbours->build_message_flow(*message, step);
      bj::object event;
      event.reserve(4);
      event.emplace("type", page_event("file-change"));
      event.emplace("chatId", parent_id);
      event.emplace("messageId", message_id);
      event.emplace("change", std::move(change));
      out.events.emplace_back(std::move(event));
    }
    // Indexed from a copy once the lock is gone: indexing is database work.
    out.parent = *parent;
    return out;
  });
  if (copied.parent && core.host) core.host->role<ChatIndexHost>().index_chat(std::move(*copied.parent));
  for (bj::value& event : copied.events) emit_core_event(core, std::move(event));
}

}  // namespace brackmoor::core
