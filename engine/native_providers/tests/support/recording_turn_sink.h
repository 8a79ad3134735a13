// A running turn's sink that records what a provider program's round sends
// it, and answers tool calls, approvals and questions as a test scripts.
#pragma once

#include "app-core/core/turn_event_sink.h"
#include "engine/native_providers/native_environment.h"
#include "providers/native/driver_outcome.h"
#include "providers/native/native_records.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::engine::native_providers_unit::testing {

/// One tool call the sink saw, with the scope it was given.
struct RecordedToolCall {
  std::string name;
  boost::json::value arguments;
  std::optional<core::CancelHandle> scope;
  /// The program's id of the call, as the sink was handed it.
  std::string call_id;
};

class RecordingTurnSink final : public core::TurnEventSink {
 public:
  void emit_event(boost::json::value event) override;
  core::Task<std::optional<std::string>> check_command(std::string command) override;
  core::Task<boost::json::value> call_host_tool(std::string name, core::ToolArguments arguments,
                                                std::optional<core::CancelHandle> scope, std::string call_id) override;
  core::Task<bool> request_approval(boost::json::object request, core::CancelHandle cancel) override;
  core::Task<std::optional<boost::json::object>> ask_questions(boost::json::object request,
                                                               core::CancelHandle cancel) override;
  void set_steer_handle(std::shared_ptr<core::SteeringHandle> handle) override;

  /// Every event, in order.
  std::vector<boost::json::value> events() const;
  /// The events of one "type", in order.
  std::vector<boost::json::object> of_type(std::string_view type) const;
  std::vector<RecordedToolCall> tool_calls() const;
  std::vector<boost::json::object> approvals() const;
  std::vector<boost::json::object> questions() const;
  /// The steering handles set, in order (null for a withdrawal).
  std::vector<std::shared_ptr<core::SteeringHandle>> steer_handles() const;

  /// How a tool call is answered; {"ok": true} when unset. Runs on the
  /// caller's task and may wait.
  std::function<core::Task<boost::json::value>(const RecordedToolCall&)> on_tool;
  bool approve = false;
  std::optional<boost::json::object> answers;
  std::optional<std::string> command_warning;
  /// Runs after each recorded event.
  std::function<void(const boost::json::value&)> on_event;

 private:
  mutable std::mutex mutex_;  // guards everything recorded below
  std::vector<boost::json::value> events_;
  std::vector<RecordedToolCall> tool_calls_;
  std::vector<boost::json::object> approvals_;
  std::vector<boost::json::object> questions_;
  std::vector<std::shared_ptr<core::SteeringHandle>> steer_handles_;
};

/// A usage entry with its id and protocol, the rest empty.
providers::NativeUsageRecord usage_entry(std::string request_id, std::string protocol);
/// A driver's success with its answer and, when given, its usage entry.
providers::NativeDriverSuccess answered(std::string answer,
                                        std::optional<providers::NativeUsageRecord> usage = std::nullopt);
/// A question with only its text (and an id when given).
providers::Question question(std::string text, std::optional<std::string> id = std::nullopt);
/// An approval request with a title, a detail and a path.
providers::ApprovalRequest approval(std::string title, std::string detail = {}, std::string path = {});

/// An environment whose answers the test sets.
class TestNativeEnvironment final : public NativeEnvironment {
 public:
  bool is_unlocked() const override { return unlocked; }
  std::optional<core::ExecutionSettings> execution_settings() const override { return settings; }
  std::optional<core::ContextSettings> context_settings() const override { return context; }
  std::string reporting_skill() const override { return skill; }

  std::atomic<bool> unlocked{true};
  std::optional<core::ExecutionSettings> settings;
  std::optional<core::ContextSettings> context;
  std::string skill = "Review the project.";
};

}  // namespace brackmoor::engine::native_providers_unit::testing
