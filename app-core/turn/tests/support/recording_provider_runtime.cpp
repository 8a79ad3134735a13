/*
 * Plays back scripted provider answers to turn tests and records what was asked. A test queues
 * steps and may set a capacity; run_turn takes the front step for each request, drives the sink
 * with it and writes the sink's answers back into that request's record. One mutex guards the
 * script, the records and the capacity, and it is released before a coroutine awaits anything.
 */
#include "app-core/turn/tests/support/recording_provider_runtime.h"

#include <gtest/gtest.h>

namespace brackmoor::core::testing {

void RecordingProviderRuntime::set_capacity(ModelCapacity capacity) {
  std::lock_guard lock(mutex_);
  capacity_ = capacity;
}

void RecordingProviderRuntime::script(ScriptedTurn turn) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(turn));
}

std::vector<RecordedTurn> RecordingProviderRuntime::turns() {
  std::lock_guard lock(mutex_);
  return turns_;
}

std::vector<CapacityQuestion> RecordingProviderRuntime::capacity_questions() {
  std::lock_guard lock(mutex_);
  return capacity_questions_;
}

bj::object RecordingProviderRuntime::model_details(const Provider& provider, const ModelInfo& model) {
  ADD_FAILURE() << "unexpected model_details " << provider.id << "/" << model.id;
  return {};
}

bj::value RecordingProviderRuntime::model_directory() {
  ADD_FAILURE() << "unexpected model_directory";
  return {};
}

Task<ModelCapacity> RecordingProviderRuntime::model_capacity(Provider provider, ModelInfo model,
                                                             std::optional<bj::value> reported) {
  std::optional<ModelCapacity> answer;
  {
    // The question is noted before the answer is looked at, so an unanswered one still shows up in
    // capacity_questions().
    std::lock_guard lock(mutex_);
    capacity_questions_.push_back(
        CapacityQuestion{.provider_id = provider.id, .model_id = model.id, .reported = std::move(reported)});
    answer = capacity_;
  }
  if (!answer) {
    ADD_FAILURE() << "unexpected model_capacity " << provider.id << "/" << model.id;
    co_return ModelCapacity{};
  }
  co_return *answer;
}

Task<Result<ModelTurnOutcome>> RecordingProviderRuntime::run_turn(ModelTurnRequest request,
                                                                  std::shared_ptr<TurnEventSink> sink,
                                                                  CancelHandle cancel) {
  std::optional<ScriptedTurn> step;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    // The record's position is kept rather than a reference, because a later request may grow
    // turns_ and move its elements while this one is suspended. Nothing removes records, so the
    // index stays valid: the first request gets 0, the second 1.
    index = turns_.size();
    turns_.push_back(RecordedTurn{.request = request, .tool_result = std::nullopt, .approval = std::nullopt});
    if (!script_.empty()) {
      step = std::move(script_.front());
      script_.pop_front();
    }
  }
  // Counted after the record is stored, so a test that sees started() reach 1 finds at least one
  // entry in turns().
  started_.fetch_add(1);
  if (!step) {
    ADD_FAILURE() << "unscripted model request for chat " << request.chat_id;
    co_return std::unexpected(CoreError::service("unscripted model request"));
  }
  // Runs with the mutex released, so the hook may itself call turns() or script() without a
  // deadlock.
  if (step->on_start) step->on_start();
  for (auto& event : step->events) sink->emit_event(event);
  if (step->tool) {
    ToolArguments arguments = step->tool->second;
    bj::value result = co_await sink->call_host_tool(step->tool->first, std::move(arguments), cancel, step->call_id);
    std::lock_guard lock(mutex_);
    turns_[index].tool_result = std::move(result);
  }
  if (step->ask_approval) {
    bj::object approval_request{{"title", "Run it?"}, {"detail", "d"}, {"path", "/srv"}};
    const bool approved = co_await sink->request_approval(std::move(approval_request), cancel);
    std::lock_guard lock(mutex_);
    turns_[index].approval = approved;
  }
  // Comes before the error check, so a step that sets both wait_for_cancel and error answers with
  // the cancellation.
  if (step->wait_for_cancel) {
    co_await cancel.wait();
    co_return std::unexpected(cancelled_error(cancel));
  }
  if (step->error) co_return std::unexpected(*step->error);
  ModelTurnOutcome outcome;
  outcome.text = step->text;
  outcome.tool_calls = std::move(step->tool_calls);
  outcome.message = std::move(step->message);
  co_return outcome;
}

}  // namespace brackmoor::core::testing
