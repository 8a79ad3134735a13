/*
 * Fills a turn's list of parts, then walks it in order at set points of the turn, skipping parts
 * that left the hook in question empty. Hooks before the rounds, after them and at the end are
 * awaited one at a time, while work asked for after a provider's call is spawned and not awaited.
 * begin_turn_parts has to run first, as the other steps do nothing on an empty list.
 */
#include "app-core/turn/turn_parts.h"

#include "app-core/core/app_core.h"
#include "app-core/core/unit_tables.h"
#include "app-core/turn/native_events.h"
#include "app-core/turn/turn_state.h"

#include <utility>

namespace brackmoor::core {

TurnView turn_view(const std::shared_ptr<TurnState>& turn) {
  return TurnView{.state = turn,
                  .core = turn->core,
                  .chat_id = turn->chat_id,
                  .message_id = turn->message_id,
                  .project_id = turn->project.id,
                  .tools = turn->tools,
                  .parts = turn->parts,
                  .apply_event = apply_native_event,
                  .internal_agent = turn->internal_agent,
                  .project_memory_off = turn->project_memory_off};
}

void begin_turn_parts(const std::shared_ptr<TurnState>& turn, const std::string& prompt) {
  const std::vector<TurnParticipant>& participants = turn->core->tables->turn_participants();
  std::vector<TurnPart> parts;
  parts.reserve(participants.size());
  const TurnView view = turn_view(turn);
  for (const TurnParticipant& participant : participants) {
    if (!participant.begin) continue;
    // A participant may decline the turn by returning none, so a part's index need not match its
    // participant's.
    if (std::optional<TurnPart> part = participant.begin(view, prompt)) parts.push_back(std::move(*part));
  }
  turn->parts = std::move(parts);
}

// An index into the turn's parts: with takers at 0 and 2 of four parts it is 2.
std::optional<std::size_t> last_request_taker(const TurnState& turn) {
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < turn.parts.size(); ++i) {
    if (turn.parts[i].after_request) last = i;
  }
  return last;
}

Task<void> run_parts_before_rounds(const std::shared_ptr<TurnState>& turn, RoundsStart& start) {
  const TurnView view = turn_view(turn);
  // The list must not change while a part is suspended here, or the loop's iterator would dangle.
  for (const TurnPart& part : turn->parts) {
    if (part.before_rounds) co_await part.before_rounds(view, start);
  }
}

void start_parts_after_provider_call(const std::shared_ptr<TurnState>& turn, std::string_view command,
                                     const bj::value& result) {
  const TurnView view = turn_view(turn);
  const FinishedCall call{.command = command, .result = result};
  for (const TurnPart& part : turn->parts) {
    if (!part.after_call) continue;
    // The work may outlive this call, so it must not lean on the caller's command text.
    if (std::optional<Task<void>> work = part.after_call(view, call)) spawn_core_task(*turn->core, std::move(*work));
  }
}

Task<Status> run_parts_after_rounds(const std::shared_ptr<TurnState>& turn, TurnRounds& rounds) {
  const TurnView view = turn_view(turn);
  for (const TurnPart& part : turn->parts) {
    if (!part.after_rounds) continue;
    // A failure skips the parts that follow.
    if (Status ended = co_await part.after_rounds(view, rounds); !ended) co_return ended;
  }
  co_return Status{};
}

Task<void> run_parts_at_end(const std::shared_ptr<TurnState>& turn, bool ended_well) {
  const TurnView view = turn_view(turn);
  for (const TurnPart& part : turn->parts) {
    if (part.at_end) co_await part.at_end(view, ended_well);
  }
}

}  // namespace brackmoor::core
