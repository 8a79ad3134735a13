// The tool-loop guard of a turn. It records every finished tool call and
// recognises a model that is stuck: the same call with the same result four
// times, a cycle of two to four calls repeated three times with unchanged
// results, or one tool failing four times in a row in the same way despite
// changed arguments. A verdict waits in the guard until the loop review puts
// it to the user before the next tool call.
#pragma once

#include "app-core/core/turn_neighbours.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace brackmoor::core {

inline constexpr const char* kRepeatedCallText = "The same tool call returned the same result four times.";
/// Filled with the cycle's period.
inline constexpr std::string_view kRepeatedCycleText =
    "The same {}-call cycle repeated three times without changed results.";
inline constexpr const char* kRepeatedFailureText =
    "Four attempts returned the same failure, despite changes to the arguments.";

/// The most calls the guard remembers.
inline constexpr std::size_t kLoopHistoryLimit = 24;
/// Characters of a result's text kept for the evidence.
inline constexpr std::size_t kLoopPreviewCharacters = 450;

/// Records one finished call and judges the history. `result` is the tool's
/// answer, or {"error": text} for a call that failed before giving one. The
/// verdict, when this call completed a pattern, is also left in
/// `guard.pending`. The caller holds the guard's lock throughout and skips
/// the guard when loop detection is off.
std::optional<LoopVerdict> check_tool_loop(LoopGuardState& guard, std::string_view name,
                                           const bj::value& arguments, const bj::value& result);

}  // namespace brackmoor::core
