// What a running turn waits for before its model answers, said to the
// window as each wait begins, so that the page can show it beside the
// answer that has nothing in it yet. Sent as "turn-waiting" events of their
// own: nothing is recorded on the message or saved.
#pragma once

#include <string_view>

namespace brackmoor::core {

struct TurnState;

/// A step before the model's answer that may keep the person waiting.
enum class TurnWait {
  Checkpoint,   ///< the project's checkpoint before the turn
  Attachments,  ///< reading the attached files
  Images,       ///< reading the attached images
  Model,        ///< the model has been asked and has not answered yet
};

/// One row of the waits: the step's name on the event and the text shown.
struct TurnWaitRow {
  TurnWait wait;
  std::string_view step;
  std::string_view text;
};

/// The row of `wait`.
const TurnWaitRow& turn_wait_row(TurnWait wait);

/// Tells the window {"type": "turn-waiting", "chatId", "messageId", "step",
/// "text"} for the turn.
void announce_turn_wait(const TurnState& turn, TurnWait wait);

}  // namespace brackmoor::core
