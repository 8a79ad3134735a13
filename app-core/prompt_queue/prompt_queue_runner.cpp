#include "app-core/prompt_queue/prompt_queue_runner.h"

#include "app-core/core/action_host.h"
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/saving.h"
#include "app-core/prompt_queue/prompt_queue_edits.h"
#include "app-core/prompt_queue/queue_events.h"
#include "app-core/prompt_queue/queued_prompt_validation.h"
#include "app-core/prompt_queue/steering.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <utility>

namespace brackmoor::core {

namespace prompt_queue_flow {

/// What follows a saved queue change besides the event and the answer.
enum class DrainStep {
  None,
  /// Start the drain and go on at once.
  Spawn,
  /// Run the drain inside the request.
  Await,
};

std::string text_arg(const bj::object& args, std::string_view key) {
  const bj::value* value = args.if_contains(key);
  const bj::string* text = value ? value->if_string() : nullptr;
  return text ? std::string(*text) : std::string();
}

/// Runs `change` on the chat in one hold of the core lock, after checking
/// that the chat exists and is no internal agent chat; the check and the
/// change see the same chat, so none can vanish in between.
template <class Change>
Status change_queue_chat(AppCore& core, std::string_view chat_id, Change&& change) {
  return with_workspace(core, [&](WorkspaceState& workspace) -> Status {
    Chat* chat = find_chat(workspace, chat_id);
    if (!chat || chat->internal_agent) return std::unexpected(CoreError::invalid(kQueueProjectChatText));
    return change(*chat);
  });
}

/// Saves the change (a failed save is the answer; the change stays in
/// memory for the next save), tells the window, runs the drain step and
/// answers with a fresh state view, written as text.
Task<Result<common::json::OutgoingValue>> finish_queue_change(std::shared_ptr<AppCore> core, std::string chat_id,
                                                              DrainStep drain) {
  if (auto saved = co_await save_workspace(core); !saved) co_return std::unexpected(std::move(saved.error()));
  co_await send_prompt_queue(core);
  if (core->work.drain) {
    if (drain == DrainStep::Spawn) core->work.drain->spawn_queue_drain(core, chat_id);
    if (drain == DrainStep::Await) co_await core->work.drain->drain_prompt_queue(core, chat_id);
  }
  co_return co_await state_view_answer(core, std::nullopt);
}

}  // namespace prompt_queue_flow

namespace flow = prompt_queue_flow;

CoreAnswerTask PromptQueueRunner::edit_queued_prompt(std::shared_ptr<AppCore> core, bj::object args) {
  std::string chat_id = flow::text_arg(args, "chatId");
  const std::string id = flow::text_arg(args, "id");
  auto changed = flow::change_queue_chat(*core, chat_id, [&](Chat& chat) {
    return brackmoor::core::edit_queued_prompt(chat, id, args.if_contains("prompt"));
  });
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_return co_await flow::finish_queue_change(core, std::move(chat_id), flow::DrainStep::None);
}

CoreAnswerTask PromptQueueRunner::remove_queued_prompt(std::shared_ptr<AppCore> core, bj::object args) {
  std::string chat_id = flow::text_arg(args, "chatId");
  const bj::value* id = args.if_contains("id");
  auto changed = flow::change_queue_chat(*core, chat_id, [&](Chat& chat) -> Status {
    std::vector<QueuedPrompt>& queue = prompt_queue_mut(chat);
    // An id that is not text names no queued prompt.
    if (id && id->is_string()) retain_without_id(queue, id->get_string());
    return {};
  });
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_return co_await flow::finish_queue_change(core, std::move(chat_id), flow::DrainStep::None);
}

CoreAnswerTask PromptQueueRunner::queue_prompt(std::shared_ptr<AppCore> core, bj::object args) {
  std::string chat_id = flow::text_arg(args, "chatId");
  std::string project_id;
  auto queued = flow::change_queue_chat(*core, chat_id, [&](Chat& chat) -> Status {
    auto entry = validate_queued_prompt(chat, args, false);
    if (!entry) return std::unexpected(std::move(entry.error()));
    project_id = chat.project_id;
    return {};
  });
  if (!queued) co_return std::unexpected(std::move(queued.error()));

  // The attached files leave the cloud's temporary holding; its outcome
  // does not decide the command.
  bj::object discard;
  discard["chatId"] = chat_id;
  const bj::value* file_ids = args.if_contains("fileIds");
  discard["ids"] = file_ids ? *file_ids : bj::value();
  HostActionContext context = resolve_chat_workspace(*core, chat_id, project_id);
  (void)co_await core->host->role<ActionHost>().host_action("cloud-discard-temp", std::move(discard),
                                                            std::move(context));

  co_return co_await flow::finish_queue_change(core, std::move(chat_id), flow::DrainStep::Spawn);
}

CoreAnswerTask PromptQueueRunner::reorder_queue(std::shared_ptr<AppCore> core, bj::object args) {
  std::string chat_id = flow::text_arg(args, "chatId");
  auto changed = flow::change_queue_chat(
      *core, chat_id, [&](Chat& chat) { return reorder_prompt_queue(chat, args.if_contains("ids")); });
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_return co_await flow::finish_queue_change(core, std::move(chat_id), flow::DrainStep::None);
}

CoreAnswerTask PromptQueueRunner::continue_queue(std::shared_ptr<AppCore> core, bj::object args) {
  std::string chat_id = flow::text_arg(args, "chatId");
  auto changed = flow::change_queue_chat(*core, chat_id, [](Chat& chat) -> Status {
    chat.queue_paused = false;
    return {};
  });
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_return co_await flow::finish_queue_change(core, std::move(chat_id), flow::DrainStep::Await);
}

CoreAnswerTask PromptQueueRunner::steer_prompt(std::shared_ptr<AppCore> core, bj::object args) {
  std::string chat_id = flow::text_arg(args, "chatId");
  auto known = flow::change_queue_chat(*core, chat_id, [](Chat&) -> Status { return {}; });
  if (!known) co_return std::unexpected(std::move(known.error()));
  auto delivered = co_await queue_or_steer_prompt(core, chat_id, std::move(args));
  if (!delivered) co_return std::unexpected(std::move(delivered.error()));
  if (!*delivered) {
    // The redirected turn's end starts the drain.
    co_return co_await flow::finish_queue_change(core, std::move(chat_id), flow::DrainStep::None);
  }
  if (auto saved = co_await save_workspace(core); !saved) co_return std::unexpected(std::move(saved.error()));
  co_return common::json::OutgoingValue(bj::value(bj::object{{"steered", true}}));
}

}  // namespace brackmoor::core
