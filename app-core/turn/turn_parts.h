// The turn's side of what takes part in it: the parts that the core's turn
// participants make as a turn begins, and the steps that run them at the
// turn's points, each in the order of the unit list. The round loop and the
// tool step run the parts after a request and after a call in place, over
// the view of the turn they already hold.
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/core/turn_participant.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::core {

struct TurnState;

/// Makes the turn's parts from the core's participants, as the turn begins
/// with `prompt`; before anything else of the turn reads them.
void begin_turn_parts(const std::shared_ptr<TurnState>& turn, const std::string& prompt);

/// The last part that takes the rounds' requests as text, if any.
std::optional<std::size_t> last_request_taker(const TurnState& turn);

/// Before the first round: each part adds its evidence.
Task<void> run_parts_before_rounds(const std::shared_ptr<TurnState>& turn, RoundsStart& start);

/// A call a provider program ran itself and reported: the work each part
/// asks for starts as a task of the core's own.
void start_parts_after_provider_call(const std::shared_ptr<TurnState>& turn, std::string_view command,
                                     const bj::value& result);

/// Once the rounds ended well; the first failure ends it.
Task<Status> run_parts_after_rounds(const std::shared_ptr<TurnState>& turn, TurnRounds& rounds);

/// As the turn ends.
Task<void> run_parts_at_end(const std::shared_ptr<TurnState>& turn, bool ended_well);

}  // namespace brackmoor::core
