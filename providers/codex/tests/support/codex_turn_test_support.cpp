#include "providers/codex/tests/support/codex_turn_test_support.h"

#include "common/json/json.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace brackmoor::providers::testing {

boost::json::value parse_json(const std::string& text) {
  auto parsed = common::json::parse(text);
  if (!parsed) throw std::runtime_error("not JSON: " + text);
  return std::move(*parsed);
}

std::string events_text(const ScriptedNativeHost& host) {
  std::string out;
  for (const auto& event : host.events()) out += common::json::to_string(native_event_json(event)) + "\n";
  return out;
}

void ScriptedNativeHost::set_tools(ToolScript script) {
  std::lock_guard lock(mutex_);
  tools_ = std::move(script);
}

void ScriptedNativeHost::set_questions(QuestionScript script) {
  std::lock_guard lock(mutex_);
  questions_ = std::move(script);
}

std::vector<NativeEvent> ScriptedNativeHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<ToolCall> ScriptedNativeHost::tool_calls() const {
  std::lock_guard lock(mutex_);
  return tool_calls_;
}

std::vector<std::vector<Question>> ScriptedNativeHost::question_sets() const {
  std::lock_guard lock(mutex_);
  return question_sets_;
}

std::size_t ScriptedNativeHost::calls_in_progress() const {
  std::lock_guard lock(mutex_);
  return in_progress_;
}

common::async::Task<std::optional<std::string>> ScriptedNativeHost::check_command(std::string command) {
  ADD_FAILURE() << "a Codex turn checked a command: " << command;
  co_return std::string("not expected");
}

common::async::Task<NativeToolResult> ScriptedNativeHost::call_host_tool(std::string name,
                                                                         boost::json::value arguments,
                                                                         common::async::CancellationToken token) {
  ToolCall call{std::move(name), std::move(arguments)};
  ToolScript script;
  {
    std::lock_guard lock(mutex_);
    tool_calls_.push_back(call);
    script = tools_;
    ++in_progress_;
  }
  NativeToolResult result = std::unexpected(std::string("no tool here"));
  if (script) result = co_await script(call, token);
  {
    std::lock_guard lock(mutex_);
    --in_progress_;
  }
  co_return result;
}

common::async::Task<bool> ScriptedNativeHost::request_approval(ApprovalRequest request,
                                                               common::async::CancellationToken) {
  ADD_FAILURE() << "a Codex turn asked for approval: " << request.title;
  co_return false;
}

common::async::Task<QuestionOutcome> ScriptedNativeHost::ask_questions(std::vector<Question> questions,
                                                                       common::async::CancellationToken token) {
  QuestionScript script;
  {
    std::lock_guard lock(mutex_);
    question_sets_.push_back(questions);
    script = questions_;
    ++in_progress_;
  }
  QuestionOutcome outcome;
  if (script) outcome = co_await script(questions, token);
  {
    std::lock_guard lock(mutex_);
    --in_progress_;
  }
  co_return outcome;
}

void ScriptedNativeHost::emit_event(NativeEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

}  // namespace brackmoor::providers::testing
