/*
 * Screens a command call first against the offered tools' names, then against the turn's
 * participants; the first hit becomes the answer.
 */
#include "app-core/core/shell_command_check.h"

#include "app-core/core/turn_participant.h"
#include "common/json/json.h"
#include "common/text/text.h"

namespace brackmoor::core {

Task<std::optional<Result<bj::value>>> check_shell_command(const TurnView& turn, const bj::object& args) {
  const std::string_view command = common::json::text_member(args, "command");
  const bj::value* given = args.if_contains("command");
  // Trimming serves this name lookup only; the participants get the untrimmed text.
  if (given && given->is_string() && offered_definition(turn.tools, common::text::trim(command))) {
    co_return Result<bj::value>(std::unexpected(CoreError::invalid(kToolNameAsCommandText)));
  }
  if (auto known = co_await check_turn_command(turn, std::string(command))) {
    // A successful Result carrying the warning, unlike the refusal above.
    co_return Result<bj::value>(bj::value(bj::object{{"error", *known}, {"avoidedKnownFailure", true}}));
  }
  co_return std::nullopt;
}

}  // namespace brackmoor::core
