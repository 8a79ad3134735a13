/*
 * Edits a chat's prompt queue in memory, where an absent queue and an empty one both mean that
 * nothing waits. Changes that can be refused are checked in full before the chat is touched, and
 * has_next_queued_prompt is the one gate for taking a prompt.
 */
#include "app-core/prompt_queue/prompt_queue_edits.h"

#include "app-core/core/readers.h"
#include "app-core/prompt_queue/queued_prompt_validation.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <set>
#include <string>

namespace brackmoor::core {

namespace prompt_queue_lookup {

auto find_queued(std::vector<QueuedPrompt>& queue, std::string_view id) {
  return std::find_if(queue.begin(), queue.end(), [&](const QueuedPrompt& entry) { return entry.id == id; });
}

}  // namespace prompt_queue_lookup

std::vector<QueuedPrompt>& prompt_queue_mut(Chat& chat) {
  if (!chat.prompt_queue) chat.prompt_queue.emplace();
  return *chat.prompt_queue;
}

Status edit_queued_prompt(Chat& chat, std::string_view id, const bj::value* prompt) {
  if (!chat.prompt_queue) return std::unexpected(CoreError::invalid(kPromptNoLongerQueuedText));
  auto found = prompt_queue_lookup::find_queued(*chat.prompt_queue, id);
  if (found == chat.prompt_queue->end()) return std::unexpected(CoreError::invalid(kPromptNoLongerQueuedText));
  // Read after the lookup, so a vanished prompt is reported as such even when the new text is
  // invalid too. Invalid text leaves the old one in place.
  auto text = read_queued_prompt_text(prompt);
  if (!text) return std::unexpected(std::move(text.error()));
  found->prompt = std::move(*text);
  return {};
}

Status reorder_prompt_queue(Chat& chat, const bj::value* ids) {
  const bj::array* given = ids ? ids->if_array() : nullptr;
  if (!given) return std::unexpected(CoreError::invalid(kQueueChangedText));
  // Works on a copy, so a refusal halfway leaves the chat's queue as it was.
  std::vector<QueuedPrompt> current = chat.prompt_queue.value_or(std::vector<QueuedPrompt>());
  const std::vector<std::string> order = read_id_list(ids);
  if (order.size() != current.size()) return std::unexpected(CoreError::invalid(kQueueChangedText));

  // Equal sizes alone do not prove a full match: for queued a and b, the ids a, a pass the size
  // check and fail at the second insert. The views point into order, which must stay unchanged
  // meanwhile.
  std::set<std::string_view> seen;
  std::vector<QueuedPrompt> reordered;
  reordered.reserve(order.size());
  for (const auto& id : order) {
    auto found = prompt_queue_lookup::find_queued(current, id);
    if (!seen.insert(id).second || found == current.end()) {
      return std::unexpected(CoreError::invalid(kQueueChangedText));
    }
    reordered.push_back(*found);
  }
  chat.prompt_queue = std::move(reordered);
  return {};
}

void retain_without_id(std::vector<QueuedPrompt>& queue, std::string_view id) {
  std::erase_if(queue, [&](const QueuedPrompt& entry) { return entry.id == id; });
}

bool has_next_queued_prompt(const Chat& chat) {
  // A quota_pause blocks the queue independently of queue_paused, so continuing the queue does not
  // override an allowance wait.
  return !chat.queue_paused && !chat.quota_pause && chat.prompt_queue && !chat.prompt_queue->empty();
}

std::optional<QueuedPrompt> take_next_queued_prompt(Chat& chat) {
  if (!has_next_queued_prompt(chat)) return std::nullopt;
  QueuedPrompt next = std::move(chat.prompt_queue->front());
  chat.prompt_queue->erase(chat.prompt_queue->begin());
  return next;
}

void put_back_queued_prompt(Chat& chat, QueuedPrompt prompt) {
  std::vector<QueuedPrompt>& queue = prompt_queue_mut(chat);
  queue.insert(queue.begin(), std::move(prompt));
  // Without this the next drain would take the same prompt again.
  chat.queue_paused = true;
}

}  // namespace brackmoor::core
