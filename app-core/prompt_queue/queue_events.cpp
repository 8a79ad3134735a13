#include "app-core/prompt_queue/queue_events.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/events.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/prompt_queue/prompt_queue_edits.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <utility>

namespace brackmoor::core {

namespace {

bj::object prompt_queue_event() {
  bj::object event;
  event["type"] = page_event("prompt-queue");
  return event;
}

}  // namespace

void emit_prompt_queue(AppCore& core) { emit_state_event(core, prompt_queue_event()); }

Task<void> send_prompt_queue(std::shared_ptr<AppCore> core) {
  co_await send_state_event(std::move(core), prompt_queue_event());
}

void emit_run_error(AppCore& core, std::string_view chat_id, const CoreError& error, bool kept) {
  bj::object event;
  event["type"] = page_event("run-error");
  event["chatId"] = chat_id;
  event["message"] = error.display();
  event["kept"] = kept;
  emit_core_event(core, std::move(event));
}

namespace {

// Whether live steering is delivering the queued prompt `queue_id` of the chat.
bool under_delivery(const RunState& run, std::string_view chat_id, std::string_view queue_id) {
  return std::ranges::any_of(run.steered_prompts, [&](const auto& held) {
    return held.second.chat_id == chat_id && held.second.queue_id == queue_id;
  });
}

}  // namespace

std::optional<QueuedPrompt> take_queued_prompt(AppCore& core, std::string_view chat_id) {
  return with_workspace_and_run(core, [&](WorkspaceState& workspace, RunState& run) -> std::optional<QueuedPrompt> {
    Chat* chat = find_chat(workspace, chat_id);
    // A prompt whose text live steering is delivering belongs to the
    // delivery until it settles (then the queue goes on): taken here, it would
    // become a second user message of the same text.
    if (chat && has_next_queued_prompt(*chat) && under_delivery(run, chat_id, chat->prompt_queue->front().id)) {
      return std::nullopt;
    }
    std::optional<QueuedPrompt> taken = chat ? take_next_queued_prompt(*chat) : std::nullopt;
    if (taken) run.taken_prompts.insert_or_assign(std::string(chat_id), *taken);
    return taken;
  });
}

bool put_back_taken_prompt(AppCore& core, std::string_view chat_id) {
  return with_workspace_and_run(core, [&](WorkspaceState& workspace, RunState& run) {
    auto held = run.taken_prompts.find(chat_id);
    if (held == run.taken_prompts.end()) return false;
    Chat* chat = find_chat(workspace, chat_id);
    if (chat) put_back_queued_prompt(*chat, std::move(held->second));
    run.taken_prompts.erase(held);
    return chat != nullptr;
  });
}

}  // namespace brackmoor::core
