/*
 * Turns one attempt's input into a turn request, runs the program with it and repacks the result
 * as the outcome shared by the drivers. The input is consumed by the conversion, so a repeated
 * attempt needs a new copy.
 */
#include "engine/native_providers/claude_driver.h"

#include "providers/claude/claude_turn.h"

#include <utility>

namespace brackmoor::engine::native_providers_unit {

namespace claude_driver_local {

class ClaudeProgram final : public ClaudeDriver {
 public:
  common::async::Task<providers::NativeDriverOutcome> run(ClaudeTurnInput input,
                                                          std::shared_ptr<providers::NativeHost> host) override {
    providers::ClaudeTurnResult turn = co_await providers::run_claude_turn(claude_turn_request(std::move(input), host));
    // The error is passed on unchanged, because the retry loop reads its retryable flag, HTTP
    // status and usage.
    if (!turn) co_return std::unexpected(std::move(turn.error()));
    providers::NativeDriverSuccess success;
    success.request_id = std::move(turn->request_id);
    success.answer = std::move(turn->answer);
    success.thinking = std::move(turn->thinking);
    success.message = std::move(turn->message);
    success.usage = std::move(turn->usage_record);
    success.context_usage = std::move(turn->context_report);
    co_return success;
  }
};

}  // namespace claude_driver_local

providers::ClaudeTurnRequest claude_turn_request(ClaudeTurnInput input, std::shared_ptr<providers::NativeHost> host) {
  providers::ClaudeTurnRequest request;
  request.model_options = std::move(input.model);
  // Without workspace settings the request keeps its own compaction defaults. Otherwise the share
  // and the switch are set together, a threshold of 80 becoming 80.0.
  if (input.context_settings) {
    request.compaction.percent = static_cast<double>(input.context_settings->threshold);
    request.compaction.automatic_compaction = input.context_settings->auto_compact;
  }
  request.runtime = std::move(input.context);
  request.instructions = std::move(input.instructions);
  request.messages = std::move(input.messages);
  request.executable_override = std::move(input.program);
  request.effort = std::move(input.effort);
  request.mcp_config_path = std::move(input.mcp_config_path);
  request.session_mode = providers::ClaudeSessionMode{.kind = providers::ClaudeSessionMode::Kind::Ephemeral,
                                                      .saved_id = {}};
  // No given duration leaves the request's default limit in force.
  if (input.extra_duration) request.time_limit = *input.extra_duration;
  request.cancel = std::move(input.cancel);
  request.host = std::move(host);
  // A plain pointer is copied here, possibly null, and nothing takes ownership, so a given pool
  // must outlive the turn.
  request.read_pool = input.read_pool;
  return request;
}

std::shared_ptr<ClaudeDriver> claude_program_driver() {
  return std::make_shared<claude_driver_local::ClaudeProgram>();
}

}  // namespace brackmoor::engine::native_providers_unit
