// A running turn's saves: while events stream, at most one save request in
// kTurnSaveInterval; a window whose events were not asked for yet ends with
// a save of its own (a timer, not the next event, which may never come
// while a person decides or a command runs); and a turn that starts to wait
// on the person or on a tool asks for one at once. A kill therefore loses at
// most the window before it, and nothing streamed before a wait.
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

/// The turn starts to wait on a tool call: asks for a save at once when
/// events came since the last request. The call goes on beside the save.
void save_before_wait(const std::shared_ptr<TurnState>& turn);

/// The turn is about to ask the person (an approval, a question): when
/// events came since the last request, saves them and then answers, so that
/// what the person is asked about is on disk before they see the question.
Task<void> save_before_asking(std::shared_ptr<TurnState> turn);

/// The turn's own final save takes over: nothing more is asked, and a
/// window's end still awaited ends now.
void end_turn_saves(TurnState& turn);

}  // namespace brackmoor::core
