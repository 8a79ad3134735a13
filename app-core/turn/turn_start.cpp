#include "app-core/turn/turn_start.h"

#include "app-core/core/action_host.h"
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/environment_host.h"
#include "app-core/core/locked_steps.h"
#include "app-core/turn/prepare_turn.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace brackmoor::core {

/// A project note that the host is still reading.
struct PendingWorklistNote {
  common::async::OneShotReceiver<std::string> note;
  /// The default note, should the reading end without one (the engine stopping).
  std::string fallback;
};

namespace turn_start_steps {

/// What the start reads of the chat: its project and its selected Action Item.
struct ChatFacts {
  std::string project_id;
  bj::value action_item_ref;
};

ChatFacts read_chat_facts(AppCore& core, std::string_view chat_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) {
    ChatFacts facts;
    const Chat* chat = find_chat(workspace, chat_id);
    if (!chat) return facts;
    facts.project_id = chat->project_id;
    if (const bj::value* ref = chat->extra.if_contains("actionItemRef")) facts.action_item_ref = *ref;
    return facts;
  });
}

/// The host's finished note when it answers one; the default note otherwise.
Task<std::string> project_note(std::shared_ptr<AppCore> core, std::string chat_id, ChatFacts facts) {
  HostActionContext context = resolve_chat_workspace(*core, chat_id, facts.project_id);
  bj::object args;
  args["projectId"] = facts.project_id;
  args["actionItemRef"] = facts.action_item_ref;
  auto answer = co_await core->host->role<ActionHost>().host_action(kProjectWorkContextAction, std::move(args),
                                                                    std::move(context));
  if (answer && answer->value.is_string()) co_return std::string(answer->value.get_string());
  co_return format_project_worklist(facts.action_item_ref);
}

}  // namespace turn_start_steps

std::string format_project_worklist(const bj::value& action_item_ref) {
  std::string note = kWorklistHeading;
  if (const bj::string* ref = action_item_ref.if_string()) {
    note += kWorklistSelectedPrefix;
    note.append(ref->data(), ref->size());
    note += kWorklistSelectedSuffix;
  }
  note += kWorklistGuidance;
  return note;
}

namespace turn_start_steps {

/// Whether the chat may start a turn now: an error says why not.
Status may_start(AppCore& core, const std::string& chat_id, const TurnOptions& options) {
  // Without a runner a prepared turn would never end: refuse before anything changes.
  if (!core.work.turn_runner) return std::unexpected(CoreError::invalid(kActionUnavailableText));
  if (auto started = ensure_started_for_chat(core); !started) return std::unexpected(std::move(started.error()));
  if (auto unlocked = ensure_core_unlocked(core); !unlocked) return std::unexpected(std::move(unlocked.error()));
  if (is_chat_running(core, chat_id)) return std::unexpected(CoreError::invalid(kChatAlreadyWorkingText));
  if (options.parent_cancel) {
    if (auto reason = cancel_reason(*options.parent_cancel)) return std::unexpected(CoreError::cancelled(*reason));
  }
  return {};
}

/// Starts reading the chat's project note in a task of its own.
std::shared_ptr<PendingWorklistNote> start_project_note(const std::shared_ptr<AppCore>& core,
                                                        const std::string& chat_id) {
  ChatFacts facts = read_chat_facts(*core, chat_id);
  std::string fallback = format_project_worklist(facts.action_item_ref);
  return std::make_shared<PendingWorklistNote>(
      PendingWorklistNote{.note = spawn_core_result(*core, project_note(core, chat_id, std::move(facts))),
                          .fallback = std::move(fallback)});
}

/// The note once read: the default one when the reading ended without a
/// note (the engine stopping under it).
Task<std::string> read_note(std::shared_ptr<PendingWorklistNote> pending) {
  std::optional<std::string> note = co_await pending->note.receive();
  co_return note ? std::move(*note) : std::move(pending->fallback);
}

}  // namespace turn_start_steps

Task<void> take_worklist_note(PreparedTurn& prepared) {
  std::shared_ptr<PendingWorklistNote> pending = std::move(prepared.pending_worklist_note);
  if (!pending) co_return;
  prepared.worklist_note = co_await turn_start_steps::read_note(std::move(pending));
}

Task<TurnHostInputs> gather_turn_host_inputs(std::shared_ptr<AppCore> core, std::string chat_id) {
  TurnHostInputs inputs;
  inputs.environment = co_await core->host->role<EnvironmentHost>().host_environment();
  std::shared_ptr<PendingWorklistNote> pending = turn_start_steps::start_project_note(core, chat_id);
  inputs.prebuilt = prebuild_turn(core, chat_id, inputs.environment);
  inputs.note = co_await turn_start_steps::read_note(std::move(pending));
  co_return inputs;
}

Task<Result<PreparedTurn>> start_chat_turn(std::shared_ptr<AppCore> core, std::string chat_id, std::string prompt,
                                           std::vector<std::string> image_ids, std::vector<std::string> file_ids,
                                           TurnOptions options) {
  Status allowed = turn_start_steps::may_start(*core, chat_id, options);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  bj::value environment = co_await core->host->role<EnvironmentHost>().host_environment();
  // The note is read from the work board while the turn is prepared, saved
  // and started; only the rounds' first request needs it.
  std::shared_ptr<PendingWorklistNote> note = turn_start_steps::start_project_note(core, chat_id);
  Result<PreparedTurn> prepared = prepare_turn(core, chat_id, std::move(prompt), std::move(image_ids),
                                               std::move(file_ids), std::move(options), std::move(environment), {});
  if (prepared) prepared->pending_worklist_note = std::move(note);
  co_return prepared;
}

Task<Result<PreparedTurn>> start_chat_turn(std::shared_ptr<AppCore> core, std::string chat_id, std::string prompt,
                                           std::vector<std::string> image_ids, std::vector<std::string> file_ids,
                                           TurnOptions options, TurnHostInputs inputs) {
  Status allowed = turn_start_steps::may_start(*core, chat_id, options);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  co_return prepare_turn(core, chat_id, std::move(prompt), std::move(image_ids), std::move(file_ids),
                         std::move(options), std::move(inputs.environment), std::move(inputs.note),
                         std::move(inputs.prebuilt));
}

Task<Status> start_message_turn(std::shared_ptr<AppCore> core, std::string chat_id, std::string prompt,
                                std::vector<std::string> image_ids, std::vector<std::string> file_ids,
                                TurnOptions options) {
  auto prepared = co_await start_chat_turn(core, std::move(chat_id), std::move(prompt), std::move(image_ids),
                                           std::move(file_ids), std::move(options));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // The runner ends this unit of active work when the turn ends.
  begin_active_work(*core);
  std::shared_ptr<ChatTurnRunner> runner = core->work.turn_runner;
  co_await runner->run_chat_turn(core, std::make_shared<PreparedTurn>(std::move(*prepared)));
  co_return Status{};
}

}  // namespace brackmoor::core
