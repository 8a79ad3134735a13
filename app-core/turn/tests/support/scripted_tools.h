// A tool family for turn tests: offers the definitions a test gives and
// answers its calls from a script, noting every call with its context.
#pragma once

#include "app-core/core/tool_provider.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::core::testing {

class ScriptedTools final : public ToolProvider {
 public:
  /// One call as the family received it.
  struct Call {
    std::string name;
    bj::value arguments;
    ToolCallContext context;
  };

  bj::array offered;
  std::function<Result<ToolOutcome>(const std::string& name, const bj::value& arguments)> on_call;
  /// Awaited before on_call answers, with the call's context: a test holds
  /// a call open here, or asks for an approval as a family would.
  std::function<Task<void>(const bj::value& arguments, const ToolCallContext& context)> before_answer;

  bj::array definitions(const ToolScope& scope) override;
  Task<Result<ToolOutcome>> call(std::string name, bj::value arguments, ToolCallContext context) override;
  std::vector<Call> calls();
  /// Drops the recorded calls: their contexts hold the turn, and through it
  /// the core that holds this family.
  void forget_calls();

  /// {"name", "description", "parameters"} with an open object schema.
  static bj::value definition(std::string_view name);

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace brackmoor::core::testing
