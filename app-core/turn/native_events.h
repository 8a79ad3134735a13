// How everything that happens in a running turn reaches the chat and the
// windows: one event at a time applied to the turn's assistant message
// under the core lock, then stamped and sent on, its save asked for as
// turn_saves.h says. Also the turn's tool activities and its failure text.
#pragma once

#include "app-core/turn/turn_state.h"

#include <memory>
#include <optional>
#include <string>

namespace brackmoor::core {

inline constexpr const char* kModelSelectionTitle = "Claude Code model selection";

/// Applies one event of the turn. Never fails: every failure inside is
/// absorbed; an event for a vanished chat or message is dropped.
void apply_native_event(const std::shared_ptr<TurnState>& turn, bj::object event);

/// Applies {"type": "activity", "category": "tool", "title", "detail",
/// "status"} with "resultId" when one is given, then "callId": the id of the
/// call it records, which its start and its end share.
void emit_tool_activity(const std::shared_ptr<TurnState>& turn, std::string_view title, std::string detail,
                        std::string_view status, std::optional<bj::value> result_id, std::string_view call_id);

/// Records the text as the turn's failure unless one is recorded already.
void record_turn_failure(TurnState& turn, const std::string& text);
/// Records the text as the turn's failure unless one is recorded already,
/// then cancels the turn's scope with it.
void fail_turn(TurnState& turn, std::string text);
/// The turn's recorded failure text.
std::optional<std::string> turn_failure(TurnState& turn);

}  // namespace brackmoor::core
