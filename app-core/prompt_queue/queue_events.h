// The window events of the prompt queue (the queue's new state, and a turn
// that could not start) and the drain's take of a prompt and its putting back.
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/records/queued_prompt.h"

#include <memory>
#include <optional>
#include <string_view>

namespace brackmoor::core {

class AppCore;

/// {"type":"prompt-queue","state": the front-end state view}.
void emit_prompt_queue(AppCore& core);
/// The same, done once the window has it.
Task<void> send_prompt_queue(std::shared_ptr<AppCore> core);

/// {"type":"run-error","chatId","message": the error's display text,
/// "kept": whether the prompt that could not run waits at the head of the
/// chat's queue}.
void emit_run_error(AppCore& core, std::string_view chat_id, const CoreError& error, bool kept);

/// Under the core lock, takes the chat's first queued prompt as
/// take_next_queued_prompt does and holds it in the run state as the
/// drain's take, where saves still write it at the head of the queue.
std::optional<QueuedPrompt> take_queued_prompt(AppCore& core, std::string_view chat_id);

/// Under the core lock, lets go of the chat's taken prompt and puts it back
/// at the head of the chat's queue, which it pauses; a chat that is gone
/// takes nothing. Whether the prompt is back in the queue.
bool put_back_taken_prompt(AppCore& core, std::string_view chat_id);

}  // namespace brackmoor::core
