// Project memory's part in a chat turn: the memory is asked for as the turn
// begins, taken into the turn's evidence before its first round, and each
// round's request records which of the matches it held as used.
#pragma once

#include "app-core/core/turn_participant.h"

#include <cstddef>
#include <optional>
#include <string>

namespace brackmoor::core {

/// The most project memory matches a turn retrieves.
inline constexpr std::size_t kMemoryRetrievalMatches = 8;

/// Project memory's part in one turn: none for a turn that retrieves and
/// records no memory (a hidden worker's); a subagent's turn records but
/// retrieves none.
std::optional<TurnPart> begin_memory_turn(const TurnView& turn, const std::string& prompt);

}  // namespace brackmoor::core
