/*
 * Records what a turn sends its sink and gives back answers that a test has set beforehand.
 * Events, tool calls, approvals, questions and steering handles are appended under one mutex, and
 * the accessors copy them out under the same mutex, so a test can look while a round is still
 * running. The public hooks and scripted answers are plain members that tests assign without that
 * lock, so they should be set before the round starts. The free functions at the end build small
 * provider records with the remaining fields left at their defaults.
 */
#include "engine/native_providers/tests/support/recording_turn_sink.h"

#include "common/json/json.h"

#include <utility>
#include <variant>

namespace brackmoor::engine::native_providers_unit::testing {

// The hook is copied under the lock but called after it is released. A hook may therefore call
// events() or of_type(), which take the same non-recursive mutex, and it finds the new event
// already recorded.
void RecordingTurnSink::emit_event(boost::json::value event) {
  std::function<void(const boost::json::value&)> hook;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    hook = on_event;
  }
  if (hook) hook(event);
}

core::Task<std::optional<std::string>> RecordingTurnSink::check_command(std::string) { co_return command_warning; }

core::Task<boost::json::value> RecordingTurnSink::call_host_tool(std::string name, core::ToolArguments arguments,
                                                                 std::optional<core::CancelHandle> scope,
                                                                 std::string call_id) {
  // Arguments arrive either as a JSON value or as text. Text that does not parse is not reported:
  // the call is recorded with null arguments.
  boost::json::value parsed;
  if (auto* value = std::get_if<boost::json::value>(&arguments)) {
    parsed = std::move(*value);
  } else if (auto read = common::json::parse(std::get<std::string>(arguments))) {
    parsed = std::move(*read);
  }
  RecordedToolCall call{.name = std::move(name),
                        .arguments = std::move(parsed),
                        .scope = std::move(scope),
                        .call_id = std::move(call_id)};
  {
    std::lock_guard lock(mutex_);
    // A copy is stored because the handler below still needs the call. The lock ends with this
    // block, so it is not held while the handler waits.
    tool_calls_.push_back(call);
  }
  if (on_tool) co_return co_await on_tool(call);
  co_return boost::json::object{{"ok", true}};
}

core::Task<bool> RecordingTurnSink::request_approval(boost::json::object request, core::CancelHandle) {
  // Holding the lock to the end is fine here because nothing is awaited in between, so the
  // coroutine cannot suspend with the mutex locked.
  std::lock_guard lock(mutex_);
  approvals_.push_back(std::move(request));
  co_return approve;
}

core::Task<std::optional<boost::json::object>> RecordingTurnSink::ask_questions(boost::json::object request,
                                                                                core::CancelHandle) {
  std::lock_guard lock(mutex_);
  questions_.push_back(std::move(request));
  co_return answers;
}

void RecordingTurnSink::set_steer_handle(std::shared_ptr<core::SteeringHandle> handle) {
  std::lock_guard lock(mutex_);
  steer_handles_.push_back(std::move(handle));
}

std::vector<boost::json::value> RecordingTurnSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<boost::json::object> RecordingTurnSink::of_type(std::string_view type) const {
  std::lock_guard lock(mutex_);
  std::vector<boost::json::object> out;
  for (const auto& event : events_) {
    // Events that are not objects, or whose "type" is missing or not a string, are passed over
    // rather than treated as errors.
    const auto* object = event.if_object();
    const auto* kind = object ? object->if_contains("type") : nullptr;
    if (kind && kind->is_string() && kind->get_string() == type) out.push_back(*object);
  }
  return out;
}

std::vector<RecordedToolCall> RecordingTurnSink::tool_calls() const {
  std::lock_guard lock(mutex_);
  return tool_calls_;
}

std::vector<boost::json::object> RecordingTurnSink::approvals() const {
  std::lock_guard lock(mutex_);
  return approvals_;
}

std::vector<boost::json::object> RecordingTurnSink::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

std::vector<std::shared_ptr<core::SteeringHandle>> RecordingTurnSink::steer_handles() const {
  std::lock_guard lock(mutex_);
  return steer_handles_;
}

providers::NativeUsageRecord usage_entry(std::string request_id, std::string protocol) {
  providers::NativeUsageRecord record;
  record.request_id = std::move(request_id);
  record.protocol = std::move(protocol);
  return record;
}

providers::NativeDriverSuccess answered(std::string answer, std::optional<providers::NativeUsageRecord> usage) {
  providers::NativeDriverSuccess success;
  success.answer = std::move(answer);
  success.usage = std::move(usage);
  return success;
}

providers::Question question(std::string text, std::optional<std::string> id) {
  providers::Question asked;
  asked.question = std::move(text);
  asked.id = std::move(id);
  return asked;
}

providers::ApprovalRequest approval(std::string title, std::string detail, std::string path) {
  providers::ApprovalRequest request;
  request.title = std::move(title);
  request.detail = std::move(detail);
  request.path = std::move(path);
  return request;
}

}  // namespace brackmoor::engine::native_providers_unit::testing
