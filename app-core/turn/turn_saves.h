// A running turn's saves: while events stream, at most one save request in
// kTurnSaveInterval; a window whose events were not asked for yet ends with
// a save of its own (a timer, not the next event, which may never come
// while a person decides or a command runs); and a turn that starts to wait
// (on the person, or on a tool call that runs on) asks for one at once. A
// kill therefore loses at most the window before it, and nothing streamed
// before a wait.
#pragma once

#include "app-core/turn/turn_state.h"

#include <chrono>
#include <memory>

namespace brackmoor::core {

/// The least time between two save requests of one turn's events.
inline constexpr std::chrono::milliseconds kTurnSaveInterval{2000};

/// An event of the turn was applied: asks for a save when the window since
/// the last request is over, else makes sure the window's end asks for one.
void note_turn_event(const std::shared_ptr<TurnState>& turn);

/// How long a tool call runs before the turn counts it a wait: most calls
/// end sooner (a file read, a search), and a save each would write the
/// whole workspace once per call of a busy turn.
inline constexpr std::chrono::milliseconds kToolWaitGrace{250};

/// The turn starts to wait: asks for a save at once when events came since
/// the last request. What waits goes on beside the save.
void save_before_wait(const std::shared_ptr<TurnState>& turn);

/// Held while a tool call of the turn runs: once the call has run for
/// kToolWaitGrace it is a wait (a command, a subagent, a page), and what
/// streamed before it is saved (save_before_wait). Letting go of it ends
/// the grace's task.
class ToolCallWait {
 public:
  explicit ToolCallWait(const std::shared_ptr<TurnState>& turn);
  ToolCallWait(const ToolCallWait&) = delete;
  ToolCallWait& operator=(const ToolCallWait&) = delete;
  ~ToolCallWait();

 private:
  CancelHandle ended_;
};

/// The turn is about to ask the person (an approval, a question): when
/// events came since the last request, saves them and then answers, so that
/// what the person is asked about is on disk before they see the question.
Task<void> save_before_asking(std::shared_ptr<TurnState> turn);

/// The turn's own final save takes over: nothing more is asked, and a
/// window's end still awaited ends now.
void end_turn_saves(TurnState& turn);

}  // namespace brackmoor::core
