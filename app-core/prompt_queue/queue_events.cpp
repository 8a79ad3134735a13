#include "app-core/prompt_queue/queue_events.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/events.h"
#include "app-core/core/locked_steps.h"
#include "app-core/prompt_queue/prompt_queue_edits.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace brackmoor::core {

void emit_prompt_queue(AppCore& core) {
  bj::object event;
  event["type"] = "prompt-queue";
  emit_state_event(core, std::move(event));
}

void emit_run_error(AppCore& core, std::string_view chat_id, const CoreError& error) {
  bj::object event;
  event["type"] = "run-error";
  event["chatId"] = chat_id;
  event["message"] = error.display();
  emit_core_event(core, std::move(event));
}

void put_back_queued_prompt(AppCore& core, std::string_view chat_id, QueuedPrompt prompt) {
  with_workspace(core, [&](WorkspaceState& workspace) {
    if (Chat* chat = find_chat(workspace, chat_id)) put_back_queued_prompt(*chat, std::move(prompt));
  });
}

}  // namespace brackmoor::core
