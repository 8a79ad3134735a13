/*
 * Answers tool calls through the hooks a test sets: call notes the call, awaits before_answer if
 * there is one, then returns what on_call gives. The mutex covers the recorded calls alone, so the
 * hooks and the offered definitions should be set before calls begin on other threads.
 */
#include "app-core/turn/tests/support/scripted_tools.h"

#include <gtest/gtest.h>

namespace brackmoor::core::testing {

bj::array ScriptedTools::definitions(const ToolScope&) { return offered; }

Task<Result<ToolOutcome>> ScriptedTools::call(std::string name, bj::value arguments, ToolCallContext context) {
  {
    // Copies are stored before the hooks run, so calls() already shows a call that before_answer
    // holds open.
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{.name = name, .arguments = arguments, .context = context});
  }
  if (before_answer) co_await before_answer(arguments, context);
  if (!on_call) {
    ADD_FAILURE() << "unexpected tool call " << name;
    co_return std::unexpected(CoreError::invalid("unexpected"));
  }
  co_return on_call(name, arguments);
}

std::vector<ScriptedTools::Call> ScriptedTools::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

void ScriptedTools::forget_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

bj::value ScriptedTools::definition(std::string_view name) {
  return bj::object{{"name", name},
                    {"description", "test tool"},
                    {"parameters", bj::object{{"type", "object"}, {"properties", bj::object()}}}};
}

}  // namespace brackmoor::core::testing
