/*
 * Copies records member by member between the core's types and the model client's. Requests go out
 * through to_provider_turn_request, which uses the provider and model conversions, and results
 * come back through to_model_turn_outcome. A member added on one side crosses only once it is also
 * assigned here.
 */
#include "engine/provider_runtime/provider_turn_records.h"

#include <utility>

namespace brackmoor::engine {

providers::Provider to_client_provider(const core::Provider& provider) {
  providers::Provider client;
  client.id = provider.id;
  client.name = provider.name;
  client.kind = provider.kind;
  client.protocol = provider.protocol;
  client.mode = provider.mode;
  client.url = provider.url;
  client.extra = provider.extra;
  return client;
}

providers::ModelInfo to_client_model(const core::ModelInfo& model) {
  providers::ModelInfo client;
  client.id = model.id;
  client.efforts = model.efforts;
  // The full record travels beside the id and efforts, so model data without a member of its own
  // in the client's type still gets across.
  client.record = core::write_model_info_record(model);
  return client;
}

providers::ProviderTurnRequest to_provider_turn_request(core::ModelTurnRequest request) {
  providers::ProviderTurnRequest client;
  // The model and provider are copied, since their converters take const references; the other
  // members are moved out of the by-value request.
  client.model = to_client_model(request.model);
  client.purpose = std::move(request.purpose);
  client.chat_id = std::move(request.chat_id);
  client.project_id = std::move(request.project_id);
  client.project_name = std::move(request.project_name);
  client.project_folder = std::move(request.project_path);
  client.access = std::move(request.access);
  client.provider = to_client_provider(request.provider);
  client.effort = std::move(request.effort);
  client.instructions = std::move(request.system_text);
  client.messages = std::move(request.messages);
  client.tools = std::move(request.tools);
  client.message_id = std::move(request.message_id);
  client.tool_protocol = std::move(request.tool_protocol);
  client.output_limit = request.output_token_limit;
  return client;
}

core::ModelTurnOutcome to_model_turn_outcome(providers::ProviderTurnResult result) {
  core::ModelTurnOutcome outcome;
  outcome.text = std::move(result.text);
  // The marker is called `protocol` in the result but `tool_protocol` in the outcome.
  outcome.tool_protocol = std::move(result.protocol);
  outcome.tool_calls.reserve(result.tool_calls.size());
  // Taken by non-const reference so that the strings can be moved out; the calls keep their order.
  for (providers::ToolCall& call : result.tool_calls) {
    outcome.tool_calls.push_back(
        core::ModelToolCall{.id = std::move(call.id), .name = std::move(call.name), .arguments = std::move(call.arguments)});
  }
  outcome.message = std::move(result.message);
  return outcome;
}

}  // namespace brackmoor::engine
