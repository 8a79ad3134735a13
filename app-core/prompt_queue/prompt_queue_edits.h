// Changes to a chat's prompt queue while it waits: edits, removals, a new
// order, and the drain's taking of the next prompt. Each works on the chat
// in memory under the caller's core lock; a refusal changes nothing.
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/records/chat.h"

#include <boost/json/fwd.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace brackmoor::core {

inline constexpr const char* kPromptNoLongerQueuedText = "This prompt is no longer queued.";
inline constexpr const char* kQueueChangedText = "The queue changed. Try dragging again.";

/// The chat's queue for changing; an empty one is created when it has none.
std::vector<QueuedPrompt>& prompt_queue_mut(Chat& chat);

/// Replaces the text of the first prompt queued under `id` (exact
/// comparison) by the new text, trimmed; everything else of it stays.
Status edit_queued_prompt(Chat& chat, std::string_view id, const bj::value* prompt);

/// Puts the queue in the order of `ids`, which must name every queued
/// prompt exactly once (items that are not text are skipped).
Status reorder_prompt_queue(Chat& chat, const bj::value* ids);

/// Removes every prompt queued under `id`; the others keep their order.
void retain_without_id(std::vector<QueuedPrompt>& queue, std::string_view id);

/// Whether take_next_queued_prompt would take a prompt from the chat.
bool has_next_queued_prompt(const Chat& chat);
/// Removes and answers the first queued prompt, unless the queue is paused,
/// the chat waits for an allowance, or nothing is queued.
std::optional<QueuedPrompt> take_next_queued_prompt(Chat& chat);

/// Puts a prompt that could not start back at the head of the queue and
/// pauses the queue, so that the user decides when it runs.
void put_back_queued_prompt(Chat& chat, QueuedPrompt prompt);

}  // namespace brackmoor::core
