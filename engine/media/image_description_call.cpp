/*
 * Turns the values of a chat turn into a callable that describes one image through a single model
 * turn. `description_turn` reads the model, provider and project, prepares a request with read
 * access and binds it to a sink; each call of the result adds the image to its own copy of that
 * request. The runtime talks back through the sink while it runs, and only the reply text and
 * whether tools were requested come out at the end.
 */
#include "engine/media/image_description_call.h"

#include "app-core/core/core_work.h"
#include "app-core/core/provider_runtime.h"
#include "app-core/records/model_info.h"
#include "app-core/records/provider.h"
#include "common/json/json.h"

#include <utility>

namespace brackmoor::engine::media_unit {

namespace {

// Null both for a value that is not an object and for a missing key. The pointer reaches into
// `value`, so it must not outlive it.
const bj::value* member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// Accepts a null `value`, so an absent parent needs no check by the caller. Null, missing and
// non-string members all give an empty string.
std::string text_member(const bj::value* value, std::string_view key) {
  const bj::value* found = value ? member(*value, key) : nullptr;
  const bj::string* text = found ? found->if_string() : nullptr;
  return text ? std::string(*text) : std::string();
}

/// What the model's reply gives the description.
Task<Result<media::DescriptionReply>> run_description(std::shared_ptr<core::ProviderRuntime> runtime,
                                                      core::ModelTurnRequest request,
                                                      std::shared_ptr<ImageDescriptionSink> sink, std::string data_url,
                                                      core::CancelHandle scope) {
  bj::object message;
  message["role"] = "user";
  message["content"] = media::kImageDescriptionRequest;
  message["images"] = bj::array{bj::value(std::move(data_url))};
  request.messages.push_back(std::move(message));
  // Named: g++ 12 destroys a converted temporary of a co_await's call twice.
  std::shared_ptr<core::TurnEventSink> events = std::move(sink);
  auto outcome = co_await runtime->run_turn(std::move(request), std::move(events), std::move(scope));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // Tool calls in the outcome are not run here; the caller only learns that there were some.
  co_return media::DescriptionReply{.text = std::move(outcome->text), .requested_tools = !outcome->tool_calls.empty()};
}

}  // namespace

void ImageDescriptionSink::emit_event(bj::value event) {
  bj::object* object = event.if_object();
  if (!object || !events_) return;
  const bj::value* type = object->if_contains("type");
  // The type must be a string before it is compared, since `get_string` does not check the kind
  // itself.
  if (!type || !type->is_string() || type->get_string() != "usage-record") return;
  (*object)["chatId"] = chat_id_;
  (*object)["projectId"] = project_id_;
  (*object)["projectName"] = project_name_;
  // `object` points into `event`, so the labels have to be written before this move. They replace
  // members of the same name.
  events_->emit_event(std::move(event));
}

Task<std::optional<std::string>> ImageDescriptionSink::check_command(std::string) { co_return std::nullopt; }

// The refusal is an ordinary value, not a failed task, so the turn gets an answer to its tool
// call.
Task<bj::value> ImageDescriptionSink::call_host_tool(std::string, core::ToolArguments,
                                                     std::optional<core::CancelHandle>, std::string) {
  co_return bj::object{{"error", kToolsDisabledForDescriptionText}};
}

Task<bool> ImageDescriptionSink::request_approval(bj::object, core::CancelHandle) { co_return false; }

Task<std::optional<bj::object>> ImageDescriptionSink::ask_questions(bj::object, core::CancelHandle) {
  co_return std::nullopt;
}

void ImageDescriptionSink::set_steer_handle(std::shared_ptr<core::SteeringHandle>) {}

Result<DescriptionTurn> description_turn(std::shared_ptr<core::ProviderRuntime> runtime, const bj::value& turn_values,
                                         std::string chat_id, std::shared_ptr<core::TurnEventSink> events) {
  const bj::value* model_value = member(turn_values, "model");
  const bj::value* provider_value = member(turn_values, "provider");
  // Only presence is tested here; a "model" that is null or malformed gets past this and is
  // rejected by the parser below.
  if (!runtime || !model_value || !provider_value) {
    return std::unexpected(CoreError::invalid(core::kActionUnavailableText));
  }
  auto model = core::model_info_from_value(*model_value);
  if (!model) return std::unexpected(CoreError::invalid(std::move(model.error().message)));
  auto provider = core::provider_from_value(*provider_value);
  if (!provider) return std::unexpected(CoreError::invalid(std::move(provider.error().message)));
  const bj::value* project = member(turn_values, "project");

  DescriptionTurn turn;
  const bj::value* vision = model->extra.if_contains("vision");
  // Only an explicit false reports missing vision: with no "vision" member, or with the string
  // "false", this stays false. The names are copied now because `model` and `provider` are moved
  // into the request next.
  turn.model = media::DescriptionModel{.reports_no_vision = vision && vision->is_bool() && !vision->get_bool(),
                                       .model_id = model->id,
                                       .model_name = model->name,
                                       .provider_name = provider->name};
  core::ModelTurnRequest request;
  request.model = std::move(*model);
  request.provider = std::move(*provider);
  request.purpose = "image-description";
  request.chat_id = chat_id;
  // `project` may be null, which leaves all three project fields empty and is not an error.
  request.project_id = text_member(project, "id");
  request.project_name = text_member(project, "name");
  request.project_path = text_member(project, "path");
  request.access = "read";
  request.system_text = media::kImageDescriptionPrompt;
  request.output_token_limit = media::kImageDescriptionOutputLimit;
  // Takes the project's id and name from `request`, so it must be built before the request is
  // moved into the lambda.
  auto sink = std::make_shared<ImageDescriptionSink>(std::move(chat_id), request.project_id, request.project_name,
                                                     std::move(events));
  turn.describe = [runtime = std::move(runtime), request = std::move(request), sink = std::move(sink)](
                      std::string data_url, core::CancelHandle scope) {
    // The captures are const here, so runtime, request and sink are copied. A second call
    // therefore starts from the prepared request, without the first call's message, and the
    // coroutine owns what it uses even if the lambda is gone.
    return run_description(runtime, request, sink, std::move(data_url), std::move(scope));
  };
  return turn;
}

}  // namespace brackmoor::engine::media_unit
