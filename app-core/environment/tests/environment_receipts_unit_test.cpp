// The environment receipts' part in a turn: which finished calls it takes
// up for a receipt, over a real core whose turn takes part with it.
#include "app-core/environment/environment_receipts_unit.h"

#include "app-core/core/tests/support/core_test.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

using testing::parse;

// Supplies one turn's view for chat "c1" from members the tests can reach. The turn state stays
// null, so the decisions tested here have to work without it.
class EnvironmentUnitTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    core = open_sample();
    // Drops whatever calls opening the core made, so that the test's final check for no calls
    // covers its own steps alone.
    host->clear_calls();
  }

  /// The receipts' part in a turn of chat "c1".
  TurnPart part() {
    const Unit unit = environment_receipts_unit();
    EXPECT_EQ(unit.turn_participants.size(), 1u);
    std::optional<TurnPart> made = unit.turn_participants.at(0).begin(view(), "prompt");
    EXPECT_TRUE(made.has_value());
    // The expectation above doesn't stop the function, so an empty part is returned on failure and
    // the test's own assertions on its callbacks end it.
    return made ? std::move(*made) : TurnPart{};
  }

  TurnView view() {
    return TurnView{.state = state,
                    .core = core,
                    .chat_id = chat_id,
                    .message_id = message_id,
                    .project_id = project_id,
                    .tools = tools,
                    .parts = parts};
  }

  std::shared_ptr<AppCore> core;
  std::shared_ptr<TurnState> state;
  std::string chat_id = "c1";
  std::string message_id = "m1";
  std::string project_id = "p1";
  bj::array tools;
  std::vector<TurnPart> parts;
};

TEST_F(EnvironmentUnitTest, ACallIsTakenUpByItsTraitsAndAProviderCommandByWhatItShows) {
  const TurnPart receipts = part();
  ASSERT_TRUE(receipts.after_call);
  ASSERT_TRUE(receipts.check_command);
  // The two traits differ in records_environment, which decides the first three rows whatever the
  // result says.
  const ToolTraits records{.name = "run_command", .records_environment = true};
  const ToolTraits plain{.name = "command_stop"};
  const bj::object args{{"command", "npm test"}};
  const bj::value failed = parse(R"({"status":"failed","stderr":"bash: npm: command not found"})");
  const bj::value passed = parse(R"({"status":"completed","stdout":"ok"})");
  struct Case {
    const char* name;
    FinishedCall call;
    bool taken;
  };
  // The first four rows are tool calls with arguments, the last two provider commands with no
  // traits. A passing result is taken up for a command tool but not for a provider's command,
  // where the output itself has to show something.
  const Case cases[] = {
      {"a command tool's call", {.traits = &records, .args = &args, .result = failed, .result_id = "r1"}, true},
      {"even when it passed: the receipt decides", {.traits = &records, .args = &args, .result = passed}, true},
      {"a tool whose traits record nothing", {.traits = &plain, .args = &args, .result = failed}, false},
      {"the core's own tool", {.args = &args, .result = failed}, false},
      {"a provider's failed command", {.command = "npm test", .result = failed}, true},
      {"a provider's command that shows nothing", {.command = "npm test", .result = passed}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the presence of work is compared; the returned work is dropped without being run.
    EXPECT_EQ(receipts.after_call(view(), c.call).has_value(), c.taken);
  }
  // Deciding starts nothing: the work runs where the turn awaits or starts it.
  EXPECT_TRUE(host->calls().empty());
}

}  // namespace
}  // namespace brackmoor::core
