#include "app-core/prompt_queue/send_task.h"

#include "app-core/core/app_core.h"
#include "app-core/core/saving.h"
#include "app-core/prompt_queue/queue_events.h"
#include "app-core/turn/turn_start.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "common/text/time.h"

#include <utility>

namespace brackmoor::core {

namespace send_task_steps {

/// The task body. `work` is the unit of active work taken at the spawn; it
/// ends with the task, also when the task is dropped unfinished.
Task<void> send_prompt_task(ActiveWorkGuard work, std::shared_ptr<AppCore> core, std::string chat_id,
                            std::string prompt, std::vector<std::string> image_ids,
                            std::vector<std::string> file_ids, TurnOptions options) {
  // Kept for the queue, so that a message whose turn could not start is not
  // lost; stored trimmed, as the queue stores its prompts. A blank message
  // holds nothing to keep, and the queue would refuse it.
  QueuedPrompt kept;
  kept.prompt = std::string(common::text::trim(prompt));
  kept.image_ids = image_ids;
  kept.file_ids = file_ids;
  kept.steering = options.steering;
  auto started = co_await start_message_turn(core, chat_id, std::move(prompt), std::move(image_ids),
                                             std::move(file_ids), std::move(options));
  if (!started) {
    if (!kept.prompt.empty()) {
      kept.id = common::text::new_uuid_v4();
      kept.at = common::text::now_rfc3339();
      put_back_queued_prompt(*core, chat_id, std::move(kept));
      // A failed save leaves the queue changed in memory for the next save.
      (void)co_await save_workspace(core);
    }
    emit_run_error(*core, chat_id, started.error());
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
