/*
 * Runs one Devin turn and turns the session it leaves behind into a driver outcome. The input is
 * first reshaped into a turn request, which the session refers to for its whole life; after the
 * turn, the texts, cost and occupancy gathered in the session fill the result. Usage is estimated
 * from the same session, on success and on a failure that came after the prompt was queued.
 */
#include "providers/devin/devin_round.h"

#include "common/text/ids.h"
#include "common/text/text.h"
#include "providers/devin/devin_session.h"
#include "providers/devin/devin_turn.h"
#include "providers/stream/usage_estimate.h"

#include <utility>

namespace brackmoor::providers {
namespace {

// Moves the command, effort, config path, instructions and messages out of the input, so those
// must not be read from it afterwards. The context, cancel token and deadlines are copied.
DevinTurnRequest devin_turn_request(DevinRoundInput& input, std::shared_ptr<NativeHost> host) {
  DevinTurnRequest request;
  request.project_folder = input.context.project_folder;
  if (!input.context.chat_id.empty()) request.chat_id = input.context.chat_id;
  // A round that offers no tools (a compaction) lets Devin do nothing.
  request.actions_allowed = input.context.tools_offered;
  request.access = input.context.access;
  request.devin_path = std::move(input.command);
  request.model_id = input.context.model_id;
  request.effort = std::move(input.effort);
  request.mcp_config_path = std::move(input.mcp_config_path);
  request.system_text = std::move(input.instructions);
  request.messages = std::move(input.messages);
  request.host = std::move(host);
  request.cancel = input.cancel;
  request.deadlines = input.deadlines;
  return request;
}

NativeUsageRecord devin_usage_record(const NativeRunContext& context, std::string request_id,
                                     const DevinSession& session, UsageOutcome outcome) {
  // Output is measured in UTF-16 units, thinking included: an answer "ok" plus a thought of one
  // emoji outside the basic plane counts 2 + 2 = 4.
  const std::uint64_t output_units =
      common::text::count_utf16_units(session.answer_text) + common::text::count_utf16_units(session.thinking_text);
  UsageEstimate estimate = estimate_usage(boost::json::value(session.prompt), output_units);
  NativeUsageRecord record;
  record.request_id = std::move(request_id);
  record.provider_id = context.provider_id;
  record.provider_name = context.provider_name;
  record.protocol = "devin-acp";
  record.model_id = context.model_id;
  record.purpose = context.purpose;
  record.usage = std::move(estimate.usage);
  record.estimated = true;
  record.usage_kind = "request";
  record.outcome = outcome;
  record.notes = std::move(estimate.notes);
  if (session.session_cost) record.monetary = boost::json::value(*session.session_cost);
  return record;
}

}  // namespace

common::async::Task<NativeDriverOutcome> run_devin_round(DevinRoundInput input, std::shared_ptr<NativeHost> host) {
  std::string request_id = common::text::new_uuid_v4();
  const NativeRunContext context = input.context;
  // Must be declared before the session and outlive it, because the session keeps only a reference
  // to it.
  const DevinTurnRequest request = devin_turn_request(input, std::move(host));
  DevinSession session(request);
  auto done = co_await run_devin_turn(session);

  if (!done) {
    ProviderError error = std::move(done.error());
    // A turn that failed earlier, for instance because no program was found, carries no usage
    // record.
    if (session.prompt_sent) {
      const UsageOutcome outcome = error.cancelled() ? UsageOutcome::Cancelled : UsageOutcome::Failed;
      error.usage = devin_usage_record(context, std::move(request_id), session, outcome);
    }
    co_return std::unexpected(std::move(error));
  }
  NativeDriverSuccess success;
  // Copied here because the usage record below takes the id by move; both must carry the same one.
  success.request_id = request_id;
  success.answer = session.answer_text;
  success.thinking = session.thinking_text;
  success.message["role"] = "assistant";
  success.message["content"] = session.answer_text;
  success.usage = devin_usage_record(context, std::move(request_id), session, UsageOutcome::Completed);
  success.context_usage = session.context_usage;
  co_return success;
}

}  // namespace brackmoor::providers
