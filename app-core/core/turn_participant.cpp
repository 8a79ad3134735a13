/*
 * Finds the first warning that a turn's participants give for a shell command, and turns a share
 * of the context window into a character limit.
 */
#include "app-core/core/turn_participant.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brackmoor::core {

Task<std::optional<std::string>> check_turn_command(const TurnView& turn, std::string command) {
  for (const TurnPart& part : turn.parts) {
    if (!part.check_command) continue;
    if (auto warning = co_await part.check_command(turn, command)) co_return warning;
  }
  co_return std::nullopt;
}

std::uint64_t window_share_characters(double window, double share, std::uint64_t cap) {
  const double chars = std::floor(window * share * 3.0);
  // Negated so that a NaN product gives 0 too.
  if (!(chars > 0)) return 0;
  // Casting a double this large would be undefined, so the cap answers first.
  if (chars >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return cap;
  return std::min(static_cast<std::uint64_t>(chars), cap);
}

}  // namespace brackmoor::core
