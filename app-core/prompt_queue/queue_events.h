// The window events of the prompt queue: the queue's new state, and a turn
// that could not start.
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/records/queued_prompt.h"

#include <string_view>

namespace brackmoor::core {

class AppCore;

/// {"type":"prompt-queue","state": the front-end state view}.
void emit_prompt_queue(AppCore& core);

/// {"type":"run-error","chatId","message": the error's display text}.
void emit_run_error(AppCore& core, std::string_view chat_id, const CoreError& error);

/// Under the core lock, puts the prompt back at the head of the chat's queue
/// and pauses it; a chat that is gone takes nothing.
void put_back_queued_prompt(AppCore& core, std::string_view chat_id, QueuedPrompt prompt);

}  // namespace brackmoor::core
