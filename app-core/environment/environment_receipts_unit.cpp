/*
 * Hooks the environment receipts into a chat turn. The unit registers one participant without
 * tools, and begin_receipts gives the turn two callbacks: one looks a command up before it runs,
 * the other turns a finished call into a recording task. Neither keeps state of its own; what they
 * need comes from the turn view and the call.
 */
#include "app-core/environment/environment_receipts_unit.h"

#include "app-core/environment/failed_commands.h"
#include "app-core/environment/known_command_failure.h"
#include "common/json/json.h"
#include "common/text/ids.h"

#include <utility>

namespace brackmoor::core {

namespace {

/// The command text of a command tool's call: its "command" argument, else the result's.
std::string command_of(const bj::object& args, const bj::value& result) {
  // A "command" argument that is not a text falls back to the result; an empty text is dropped
  // later by classify_failed_command.
  if (const bj::value* command = args.if_contains("command"); command && command->is_string()) {
    return std::string(command->get_string());
  }
  if (const bj::object* object = result.if_object()) return std::string(common::json::text_member(*object, "command"));
  return {};
}

// Parameters are taken by value and live in the coroutine's frame, so the task does not lean on
// the turn and call views it was made from.
Task<void> record(std::shared_ptr<AppCore> core, std::string chat_id, std::string message_id, std::string command,
                  bj::value result, std::string receipt_id) {
  // A recording that fails changes nothing the turn sees.
  (void)co_await record_environment_failure(std::move(core), std::move(chat_id), std::move(message_id),
                                            std::move(command), std::move(result), std::move(receipt_id));
}

/// A command tool's result is offered as the traits say; a provider
/// program's own command only when it shows what a receipt records.
std::optional<Task<void>> after_call(const TurnView& turn, const FinishedCall& call) {
  if (call.args) {
    if (!call.traits || !call.traits->records_environment) return std::nullopt;
    return record(turn.core, turn.chat_id, turn.message_id, command_of(*call.args, call.result), call.result,
                  std::string(call.result_id));
  }
  // Classified here so that an ordinary command starts no task; record_environment_failure
  // classifies again to get the operation itself.
  if (!classify_failed_command(call.command, call.result)) return std::nullopt;
  return record(turn.core, turn.chat_id, turn.message_id, std::string(call.command), call.result,
                common::text::new_uuid_v4());
}

// The shared pointer in this frame keeps the core alive while the check works on a plain
// reference.
Task<std::optional<std::string>> known_failure(std::shared_ptr<AppCore> core, std::string chat_id,
                                               std::string command) {
  co_return co_await check_known_command_failure(*core, std::move(chat_id), std::move(command));
}

std::optional<TurnPart> begin_receipts(const TurnView&, const std::string&) {
  TurnPart part;
  part.after_call = after_call;
  part.check_command = [](const TurnView& turn, std::string command) {
    return known_failure(turn.core, turn.chat_id, std::move(command));
  };
  return part;
}

}  // namespace

Unit environment_receipts_unit() {
  Unit unit;
  unit.turn_participants.push_back(
      TurnParticipant{.name = "environment receipts", .tools = {}, .begin = begin_receipts});
  return unit;
}

CoreFeature environment_feature() { return {.name = "environment receipts", .build = environment_receipts_unit}; }

}  // namespace brackmoor::core
