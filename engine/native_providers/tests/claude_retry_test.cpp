// The retry loop around a Claude Code attempt that failed in a way its
// driver marks retryable.
#include "engine/native_providers/claude_retry.h"

#include "common/async/tests/support/async_test_support.h"
#include "engine/native_providers/tests/support/recording_turn_sink.h"
#include "engine/native_providers/native_host_adapter.h"

#include <gtest/gtest.h>

#include <deque>

namespace brackmoor::engine::native_providers_unit {
namespace {

using namespace std::chrono_literals;
using common::async::Task;

// The id becomes the record's request id, so a test can tell which attempt's usage ended up where.
providers::NativeUsageRecord attempt_usage(std::string id) {
  return testing::usage_entry(std::move(id), "claude-native");
}

// A failure the loop may try again, carrying a usage record of its own. Without a status the
// reported detail reads "Server error" instead of a number.
providers::NativeDriverOutcome retryable(std::string id, std::optional<std::uint16_t> status) {
  providers::ProviderError failure = providers::new_provider_error(providers::kProviderErrorRequest, "overloaded");
  failure.retryable = true;
  failure.http_status = status;
  failure.usage = attempt_usage(std::move(id));
  return std::unexpected(std::move(failure));
}

/// Answers each attempt from a script and counts the attempts.
class ScriptedClaude final : public ClaudeDriver {
 public:
  // Takes the next outcome off the script, so a test must queue one for each attempt it expects:
  // front() on an empty deque is undefined. The input is stored before the hook runs, which makes
  // the count passed to it include the attempt now running.
  Task<providers::NativeDriverOutcome> run(ClaudeTurnInput input, std::shared_ptr<providers::NativeHost>) override {
    inputs.push_back(std::move(input));
    auto next = std::move(script.front());
    script.pop_front();
    // Runs while the attempt is still in flight, so a test can stop the turn before the loop sees
    // the failure.
    if (on_attempt) on_attempt(inputs.size());
    co_return next;
  }
  std::deque<providers::NativeDriverOutcome> script;
  std::vector<ClaudeTurnInput> inputs;
  std::function<void(std::size_t)> on_attempt;
};

// The members are initialised in the order they are declared, and the later ones use the earlier:
// the host takes the sink and the turn's scope, and make_setup copies the scope into the input.
// Moving turn below either of them would hand over an uninitialised handle.
class ClaudeRetryTest : public common::async::testing::AsyncTest {
 protected:
  std::shared_ptr<testing::RecordingTurnSink> sink = std::make_shared<testing::RecordingTurnSink>();
  core::CancelHandle turn = core::new_cancel_scope();
  std::shared_ptr<NativeHostAdapter> host =
      std::make_shared<NativeHostAdapter>(sink, turn, std::make_shared<testing::TestNativeEnvironment>());
  ScriptedClaude driver;
  ClaudeTurnInput setup = make_setup();

  ClaudeTurnInput make_setup() {
    ClaudeTurnInput input;
    input.model.model_id = "opus";
    input.cancel = turn;
    return input;
  }
  // Each delay stands for one retry, so two delays allow three attempts. The list is the test's
  // own, which keeps the waits at a millisecond or two.
  providers::NativeDriverOutcome retry(std::vector<std::chrono::milliseconds> delays) {
    return run(run_claude_with_retries(driver, setup, host, delays));
  }
  // Checks the title and status of each activity event on the way, then returns the detail texts
  // in the order they were reported.
  std::vector<std::string> details() const {
    std::vector<std::string> out;
    for (const auto& event : sink->of_type("activity")) {
      EXPECT_EQ(event.at("title"), "Claude temporarily unavailable");
      EXPECT_EQ(event.at("status"), "running");
      out.emplace_back(event.at("detail").as_string());
    }
    return out;
  }
};

TEST(ClaudeRetryDetail, NamesTheStatusTheWaitAndTheAttempt) {
  // The last two arguments are the number of this retry and the number of retries allowed, which
  // print as (1/2).
  EXPECT_EQ(claude_retry_detail(529, 3s, 1, 2),
            "529 \u00b7 Retrying in 3 seconds (1/2). No tools ran in the failed attempt.");
  EXPECT_EQ(claude_retry_detail(std::nullopt, 10s, 2, 2),
            "Server error \u00b7 Retrying in 10 seconds (2/2). No tools ran in the failed attempt.");
  // A wait that is no whole number of seconds keeps its fraction: 1500 ms prints as 1.5.
  EXPECT_EQ(claude_retry_detail(500, 1500ms, 1, 2),
            "500 \u00b7 Retrying in 1.5 seconds (1/2). No tools ran in the failed attempt.");
  EXPECT_EQ(default_claude_retry_delays(), (std::vector<std::chrono::milliseconds>{3s, 10s}));
}

// The first attempt fails with a1's usage and the second answers. The answer is the result, and a1
// moves to earlier_usage so that the tokens of the failed attempt are still reported.
TEST_F(ClaudeRetryTest, ARetryableFailureIsTriedAgainAndItsUsageKept) {
  driver.script.push_back(retryable("a1", 529));
  driver.script.push_back(testing::answered("Done.", attempt_usage("a2")));
  auto outcome = retry({1ms, 1ms});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->answer, "Done.");
  ASSERT_EQ(outcome->earlier_usage.size(), 1u);
  EXPECT_EQ(outcome->earlier_usage[0].request_id, "a1");
  // One retry was made, so there is one event, although two delays were given. A wait of 1 ms
  // prints as 0.001 seconds.
  EXPECT_EQ(details(), (std::vector<std::string>{
                           "529 \u00b7 Retrying in 0.001 seconds (1/2). No tools ran in the failed attempt."}));
  // Every attempt starts from the same setup.
  ASSERT_EQ(driver.inputs.size(), 2u);
  EXPECT_EQ(driver.inputs[1].model.model_id, "opus");
}

// Two delays are used up by a1 and a2, so the failure of a3 is final. Its own record stays in
// usage, and the two before it are in earlier_usage, oldest first.
TEST_F(ClaudeRetryTest, TheThirdFailureIsReturnedWithTheEarlierUsage) {
  driver.script.push_back(retryable("a1", std::nullopt));
  driver.script.push_back(retryable("a2", 529));
  driver.script.push_back(retryable("a3", 529));
  auto outcome = retry({1ms, 2ms});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "overloaded");
  ASSERT_TRUE(outcome.error().usage);
  EXPECT_EQ(outcome.error().usage->request_id, "a3");
  ASSERT_EQ(outcome.error().earlier_usage.size(), 2u);
  EXPECT_EQ(outcome.error().earlier_usage[1].request_id, "a2");
  const auto seen = details();
  ASSERT_EQ(seen.size(), 2u);
  // The middle dot takes two bytes in UTF-8, so the 12 letters and space of "Server error", one
  // more space and the dot make 15 bytes.
  EXPECT_EQ(seen[0].substr(0, 15), "Server error \u00b7");
  EXPECT_NE(seen[1].find("(2/2)"), std::string::npos);
}

// Two runs share one driver. The first fails without the retryable mark; the second fails with it,
// but the turn is cancelled by then. In both, the attempt's own failure comes back unchanged.
TEST_F(ClaudeRetryTest, NoRetryWhenNotRetryableOrAlreadyCancelled) {
  providers::ProviderError plain = providers::new_provider_error(providers::kProviderErrorRequest, "bad request");
  driver.script.push_back(std::unexpected(plain));
  auto outcome = retry({1ms, 1ms});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "bad request");

  driver.script.push_back(retryable("b1", 529));
  driver.on_attempt = [this](std::size_t) { core::cancel_with_reason(turn, "Stopped by you."); };
  outcome = retry({1ms, 1ms});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "overloaded");
  // One attempt from each of the two runs, so neither made a second.
  EXPECT_EQ(driver.inputs.size(), 2u);
  EXPECT_TRUE(sink->of_type("activity").empty());
}

TEST_F(ClaudeRetryTest, StoppingDuringTheWaitEndsAtOnce) {
  driver.script.push_back(retryable("c1", 529));
  // The first event is the retry notice, so the turn is cancelled just as the wait is about to
  // matter. If the wait ignored the scope, the test would hang for the hour given below.
  sink->on_event = [this](const boost::json::value&) { core::cancel_with_reason(turn, "Stopped by you."); };
  auto outcome = retry({std::chrono::hours(1), 1ms});
  ASSERT_FALSE(outcome);
  // The stop replaces the attempt's "overloaded". No attempt was running when it came, so usage is
  // empty and c1's record is found in earlier_usage.
  EXPECT_EQ(outcome.error().message, "Claude Code request cancelled.");
  EXPECT_FALSE(outcome.error().usage);
  ASSERT_EQ(outcome.error().earlier_usage.size(), 1u);
  EXPECT_EQ(driver.inputs.size(), 1u);
}

}  // namespace
}  // namespace brackmoor::engine::native_providers_unit
