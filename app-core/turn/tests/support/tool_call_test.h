// Tool-call tests: a running turn of chat "c1" whose registry is a scripted
// family, with stored results numbered r1, r2, ... and calls made through
// the turn's own sink.
#pragma once

#include "app-core/turn/tests/support/scripted_tools.h"
#include "app-core/turn/tests/support/turn_test.h"
#include "app-core/turn/turn_sink.h"

#include <memory>
#include <string>
#include <vector>

namespace brackmoor::core::testing {

class ToolCallTest : public TurnTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Calls the tool through the turn's sink; the compact reply.
  std::string call(std::string name, std::string arguments);
  /// The activities of the running message as "title:status" texts.
  std::vector<std::string> activities();
  /// The stored results so far as "tool" texts.
  std::vector<std::string> stored_tools();

  /// Units a test's fixture adds before SetUp, beside the command tools' traits.
  std::vector<Unit> extra_units;
  std::shared_ptr<ScriptedTools> family = std::make_shared<ScriptedTools>();
  std::shared_ptr<AppCore> core;
  std::shared_ptr<TurnState> turn;
  std::shared_ptr<TurnSink> sink;

 private:
  std::mutex mutex_;
  std::vector<std::string> stored_;
};

}  // namespace brackmoor::core::testing
