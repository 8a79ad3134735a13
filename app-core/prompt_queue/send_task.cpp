#include "app-core/prompt_queue/send_task.h"

#include "app-core/core/app_core.h"
#include "app-core/core/saving.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/prompt_queue/queue_events.h"
#include "app-core/prompt_queue/queued_prompt_validation.h"
#include "app-core/turn/turn_start.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>

#include <utility>

namespace brackmoor::core {

namespace send_task_steps {

bj::array json_string_list(const std::vector<std::string>& texts) {
  bj::array items;
  for (const std::string& text : texts) items.emplace_back(text);
  return items;
}

/// Puts the message first in its chat's queue and pauses the queue, when the
/// queue accepts it as it stands.
bool keep_at_queue_head(AppCore& core, std::string_view chat_id, const bj::object& queue_args) {
  return with_workspace(core, [&](WorkspaceState& workspace) {
    Chat* chat = find_chat(workspace, chat_id);
    if (!chat || !validate_queued_prompt(*chat, queue_args, true)) return false;
    chat->queue_paused = true;
    return true;
  });
}

/// The task body. `work` is the unit of active work taken at the spawn; it
/// ends with the task, also when the task is dropped unfinished.
Task<void> send_prompt_task(ActiveWorkGuard work, std::shared_ptr<AppCore> core, std::string chat_id,
                            std::string prompt, std::vector<std::string> image_ids,
                            std::vector<std::string> file_ids, TurnOptions options) {
  // Kept for the queue, so that a message whose turn could not start is not
  // lost, but only as the queue itself would take it: a message it would
  // refuse (blank, too long, too many attachments, a full queue) is not
  // kept anywhere. A message too long for the queue is not even copied.
  std::optional<bj::object> queue_args;
  if (common::text::count_scalars(prompt) <= kMaxQueuedPromptChars) {
    queue_args.emplace();
    (*queue_args)["prompt"] = prompt;
    (*queue_args)["imageIds"] = json_string_list(image_ids);
    (*queue_args)["fileIds"] = json_string_list(file_ids);
    (*queue_args)["steering"] = options.steering;
  }
  auto started = co_await start_message_turn(core, chat_id, std::move(prompt), std::move(image_ids),
                                             std::move(file_ids), std::move(options));
  if (!started) {
    const bool kept = queue_args && keep_at_queue_head(*core, chat_id, *queue_args);
    if (kept) {
      // A failed save leaves the queue changed in memory for the next save.
      (void)co_await save_workspace(core);
      // The window sees the prompt in the queue before it hears why.
      co_await send_prompt_queue(core);
    }
    emit_run_error(*core, chat_id, started.error(), kept);
  }
  (void)work;
}

}  // namespace send_task_steps

void spawn_send_prompt(std::shared_ptr<AppCore> core, std::string chat_id, std::string prompt,
                       std::vector<std::string> image_ids, std::vector<std::string> file_ids, TurnOptions options) {
  ActiveWorkGuard work(core);
  AppCore& target = *core;
  spawn_core_task(target, send_task_steps::send_prompt_task(std::move(work), std::move(core), std::move(chat_id),
                                                            std::move(prompt), std::move(image_ids),
                                                            std::move(file_ids), std::move(options)));
}

void SendPromptTurns::spawn_send_prompt(std::shared_ptr<AppCore> core, std::string chat_id, std::string prompt,
                                        std::vector<std::string> image_ids, std::vector<std::string> file_ids) {
  brackmoor::core::spawn_send_prompt(std::move(core), std::move(chat_id), std::move(prompt), std::move(image_ids),
                                     std::move(file_ids), TurnOptions{});
}

}  // namespace brackmoor::core
