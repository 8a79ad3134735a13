/*
 * Tells listeners what a turn is waiting for, as a "turn-waiting" core event. The step name and
 * the text shown come from one fixed table, looked up by the wait's value.
 */
#include "app-core/turn/turn_waits.h"

#include "app-core/core/events.h"
#include "app-core/core/page_events.h"
#include "app-core/turn/turn_state.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>

namespace brackmoor::core {

namespace turn_waits_detail {
// A new TurnWait value needs its row here before it is announced: turn_wait_row expects to find
// one. The rows are static, so references to them stay valid.
constexpr std::array kTurnWaits = std::to_array<TurnWaitRow>({
    {TurnWait::Checkpoint, "checkpoint", "Saving a checkpoint of the project\u2026"},
    {TurnWait::Attachments, "attachments", "Reading the attached files\u2026"},
    {TurnWait::Images, "images", "Reading the attached images\u2026"},
    {TurnWait::Model, "model", "Waiting for the model\u2026"},
});
}  // namespace turn_waits_detail

const TurnWaitRow& turn_wait_row(TurnWait wait) {
  return *std::ranges::find(turn_waits_detail::kTurnWaits, wait, &TurnWaitRow::wait);
}

void announce_turn_wait(const TurnState& turn, TurnWait wait) {
  const TurnWaitRow& row = turn_wait_row(wait);
  bj::object event;
  // Room for the five fields below; Model, for one, sends step "model".
  event.reserve(5);
  event.emplace("type", page_event("turn-waiting"));
  event.emplace("chatId", turn.chat_id);
  event.emplace("messageId", turn.message_id);
  event.emplace("step", row.step);
  event.emplace("text", row.text);
  emit_core_event(*turn.core, std::move(event));
}

}  // namespace brackmoor::core
