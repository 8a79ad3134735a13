// A strict provider runtime for turn tests: it records every model request
// and answers each from a script the test wrote beforehand. A request or a
// capacity question the test did not script fails the test.
#pragma once

#include "app-core/core/provider_runtime.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::core::testing {

/// What one scripted model request does, in this order: runs `on_start`,
/// sends `events` to the sink, calls `tool` through the sink, asks for an
/// approval, waits for the request's scope when told to, then answers.
struct ScriptedTurn {
  /// The answer text when there is no error.
  std::string text{};
  std::optional<CoreError> error{};
  /// Called synchronously when the request arrives.
  std::function<void()> on_start{};
  std::vector<bj::value> events{};
  /// A tool call: the name and the arguments' JSON text.
  std::optional<std::pair<std::string, std::string>> tool{};
  /// The provider's id of that call; empty when it gives none.
  std::string call_id{};
  bool ask_approval = false;
  /// Waits until the request's scope is cancelled and answers its Cancelled error.
  bool wait_for_cancel = false;
  /// Tool calls the round loop runs itself, with the assistant message that
  /// records the round (as an HTTP round answers them).
  std::vector<ModelToolCall> tool_calls{};
  bj::object message{};
};

/// One model request as the runtime saw it, with what the sink answered.
struct RecordedTurn {
  ModelTurnRequest request;
  std::optional<bj::value> tool_result;
  std::optional<bool> approval;
};

/// One model_capacity question.
struct CapacityQuestion {
  std::string provider_id;
  std::string model_id;
  std::optional<bj::value> reported;
};

class RecordingProviderRuntime final : public ProviderRuntime {
 public:
  /// Sets the answer to model_capacity (unset, a question fails the test).
  void set_capacity(ModelCapacity capacity);
  /// Appends one answer to the script.
  void script(ScriptedTurn turn);
  /// The requests so far, in order.
  std::vector<RecordedTurn> turns();
  /// The capacity questions so far, in order.
  std::vector<CapacityQuestion> capacity_questions();
  /// Requests that have arrived (also those still running).
  std::size_t started() const { return started_.load(); }

  // ProviderRuntime
  bj::object model_details(const Provider& provider, const ModelInfo& model) override;
  bj::value model_directory() override;
  Task<ModelCapacity> model_capacity(Provider provider, ModelInfo model, std::optional<bj::value> reported) override;
  Task<Result<ModelTurnOutcome>> run_turn(ModelTurnRequest request, std::shared_ptr<TurnEventSink> sink,
                                          CancelHandle cancel) override;

 private:
  std::mutex mutex_;
  std::optional<ModelCapacity> capacity_;
  std::deque<ScriptedTurn> script_;
  std::vector<RecordedTurn> turns_;
  std::vector<CapacityQuestion> capacity_questions_;
  std::atomic<std::size_t> started_{0};
};

}  // namespace brackmoor::core::testing
