/*
 * Carries a provider program's requests during one round to the turn's event sink and brings the
 * answers back. Host tool calls, approvals and questions first pass tool_allowed() and then run
 * under a CallScope, while command checks, events and text deltas go straight to the sink. Plans,
 * file changes and steering readiness are reshaped on the way; other events keep their own JSON
 * form. Steering runs in the opposite direction: a NativeSteeringChannel pushes a text into the
 * round's queue and waits for the reply.
 */
#include "engine/native_providers/native_host_adapter.h"

#include "app-core/core/page_events.h"
#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <utility>
#include <variant>

namespace brackmoor::engine::native_providers_unit {

namespace native_host_local {

namespace bj = boost::json;

/// A call's own scope: a child of the turn's, cancelled too once the caller
/// gives up on the call. The registration goes with the scope object, so the
/// caller's token no longer reaches a call that has ended.
class CallScope {
 public:
  CallScope(const core::CancelHandle& turn, const common::async::CancellationToken& caller)
      : scope_(core::child_cancel_handle(turn)) {
    // A token that is already cancelled is settled here and nothing is registered. The call is
    // still handed to the sink, but with a scope that is cancelled from the start.
    if (caller.is_cancelled()) {
      core::cancel_with_reason(scope_, kNativeToolCancelledReason);
      return;
    }
    // The callback captures a weak handle, so the registration does not keep the scope's state
    // alive; if that state is gone, lock() yields nothing and the callback does nothing.
    watch_ = caller.on_cancel([weak = scope_.weak()] {
      if (auto scope = weak.lock()) core::cancel_with_reason(*scope, kNativeToolCancelledReason);
    });
  }

  const core::CancelHandle& handle() const { return scope_; }

 private:
  core::CancelHandle scope_;
  // Declared after scope_ because members are destroyed in reverse order: the registration goes
  // first, then the scope its callback points at.
  common::async::CancelRegistration watch_;
};

// Works on a copy, so the driver's plan stays as it came. A plan that is not an array passes
// through whole, and so do steps that are not objects and statuses other than the exact text:
// [{"status":"inProgress"},{"status":"completed"}] becomes
// [{"status":"in_progress"},{"status":"completed"}].
bj::value translated_steps(const bj::value& plan) {
  if (!plan.is_array()) return plan;
  bj::array steps = plan.get_array();
  for (bj::value& step : steps) {
    bj::object* object = step.if_object();
    if (object == nullptr) continue;
    bj::value* status = object->if_contains("status");
    if (status != nullptr && status->is_string() && status->get_string() == "inProgress") *status = "in_progress";
  }
  return steps;
}

}  // namespace native_host_local


// Succeeds only after an answer has come back, not when the text is merely queued. A failed push
// and a reply slot that yields nothing give the same refusal.
core::Task<common::Status> NativeSteeringChannel::steer(std::string text) {
  // No structured binding here: g++ 12 does not keep one alive across a
  // suspension.
  auto slot = common::async::make_oneshot<std::expected<void, std::string>>();
  SteeringMessage message{.text = std::move(text), .reply = std::move(slot.first)};
  const bool queued = co_await sender_.push(std::move(message));
  if (!queued) co_return std::unexpected(common::CoreError::service(kTurnNoLongerRunningText));
  // Two layers: the outer optional is empty when no answer came, and the inner expected holds the
  // acceptance or the refusal text.
  std::optional<std::expected<void, std::string>> outcome = co_await slot.second.receive();
  if (!outcome) co_return std::unexpected(common::CoreError::service(kTurnNoLongerRunningText));
  if (!*outcome) co_return std::unexpected(common::CoreError::service(std::move(outcome->error())));
  co_return common::Status{};
}

NativeHostAdapter::NativeHostAdapter(std::shared_ptr<core::TurnEventSink> sink, core::CancelHandle cancel,
                                     std::shared_ptr<NativeEnvironment> environment,
                                     std::optional<SteeringSender> steering)
    : sink_(std::move(sink)),
      cancel_(std::move(cancel)),
      environment_(std::move(environment)),
      steering_(std::move(steering)) {}

// Evaluated afresh on every call, so a lock or a stop in the middle of a round refuses the next
// call.
bool NativeHostAdapter::tool_allowed() const { return environment_->is_unlocked() && !core::is_cancelled(cancel_); }

core::Task<std::optional<std::string>> NativeHostAdapter::check_command(std::string command) {
  co_return co_await sink_->check_command(std::move(command));
}

core::Task<providers::NativeToolResult> NativeHostAdapter::call_host_tool(std::string name,
                                                                          boost::json::value arguments,
                                                                          common::async::CancellationToken token,
                                                                          std::string call_id) {
  if (!tool_allowed()) co_return std::unexpected(std::string(kNativeHostClosedText));
  // Stays in this coroutine's frame until the sink has answered, which keeps the caller's token
  // linked to the call across the suspension.
  native_host_local::CallScope scope(cancel_, token);
  boost::json::value result = co_await sink_->call_host_tool(std::move(name), core::ToolArguments(std::move(arguments)),
                                                             scope.handle(), std::move(call_id));
  co_return result;
}

// Not a coroutine itself: it returns the task of call_host_tool, so the gate and the call scope
// there apply to the bridge's calls as well.
core::Task<providers::NativeToolResult> NativeHostAdapter::call_tool(std::string name, boost::json::value arguments,
                                                                     common::async::CancellationToken token) {
  // The bridge's calls come without the program's id of them: each gets one of its own.
  return call_host_tool(std::move(name), std::move(arguments), std::move(token), std::string());
}

core::Task<bool> NativeHostAdapter::request_approval(providers::ApprovalRequest request,
                                                     common::async::CancellationToken token) {
  if (!tool_allowed()) co_return false;
  native_host_local::CallScope scope(cancel_, token);
  // A project folder whose path is not UTF-8 cannot be shown for approval;
  // the action is then not approved.
  auto written = providers::approval_request_json(request);
  if (!written) co_return false;
  co_return co_await sink_->request_approval(std::move(*written), scope.handle());
}

core::Task<providers::QuestionOutcome> NativeHostAdapter::ask_questions(std::vector<providers::Question> questions,
                                                                        common::async::CancellationToken token) {
  // The default-made outcome serves both a closed gate and a sink that returned no answers, so the
  // program cannot tell the two apart.
  providers::QuestionOutcome skipped;
  if (!tool_allowed()) co_return skipped;
  native_host_local::CallScope scope(cancel_, token);
  boost::json::array list;
  list.reserve(questions.size());
  for (const providers::Question& question : questions) list.emplace_back(providers::question_json(question));
  boost::json::object request;
  request.emplace("questions", std::move(list));
  std::optional<boost::json::object> answers = co_await sink_->ask_questions(std::move(request), scope.handle());
  if (!answers) co_return skipped;
  co_return providers::QuestionOutcome{.kind = providers::QuestionOutcome::Kind::Answered,
                                       .answers = std::move(*answers)};
}

boost::json::object translated_plan_event(const providers::native_event::Plan& plan) {
  boost::json::object event;
  event.reserve(3);
  event.emplace("type", core::page_event("plan"));
  if (plan.explanation) {
    event.emplace("explanation", *plan.explanation);
  } else {
    event.emplace("explanation", nullptr);
  }
  event.emplace("steps", native_host_local::translated_steps(plan.plan));
  return event;
}

// The three kinds handled here return early. A kind without a branch of its own falls through to
// native_event_json at the end.
void NativeHostAdapter::emit_event(providers::NativeEvent event) {
  namespace ne = providers::native_event;
  if (const auto* plan = std::get_if<ne::Plan>(&event)) {
    sink_->emit_event(translated_plan_event(*plan));
    return;
  }
  if (const auto* change = std::get_if<ne::FileChange>(&event)) {
    boost::json::object activity;
    activity.reserve(5);
    activity.emplace("type", core::page_event("activity"));
    activity.emplace("title", kNativeFileChangesTitle);
    activity.emplace("detail", common::json::to_string(change->changes));
    activity.emplace("status", change->status);
    activity.emplace("nativeItemId", change->item_id);
    sink_->emit_event(std::move(activity));
    return;
  }
  if (const auto* ready = std::get_if<ne::SteerReady>(&event)) {
    // A ready event on an adapter made without a sender clears the handle, just as a not-ready
    // event does. The sender is copied, so steering_ can serve a later ready event too.
    if (ready->ready && steering_) {
      sink_->set_steer_handle(std::make_shared<NativeSteeringChannel>(*steering_));
    } else {
      sink_->set_steer_handle(nullptr);
    }
    return;
  }
  sink_->emit_event(providers::native_event_json(event));
}

void NativeHostAdapter::emit_text_delta(std::string_view delta, std::optional<std::string_view> block_id) {
  sink_->emit_event(providers::native_delta_json(delta, block_id));
}

}  // namespace brackmoor::engine::native_providers_unit
