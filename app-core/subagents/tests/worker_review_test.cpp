// Delegation's part in a Multi-Model turn, run by the real turn over a
// scripted model: the review of a worker that still runs when the primary
// ends, and its stop once the reviews run out.
#include "app-core/subagents/worker_review.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/recording_subagents.h"
#include "app-core/subagents/subagents_unit.h"
#include "app-core/turn/prepare_turn.h"
#include "app-core/turn/tests/support/recording_provider_runtime.h"
#include "app-core/turn/tests/support/turn_test.h"
#include "app-core/turn/turn_run.h"
#include "app-core/turn/turn_state.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <mutex>

namespace brackmoor::core {
namespace {

using testing::parse;
using testing::RecordingProviderRuntime;
using testing::ScriptedTurn;
namespace json = common::json;

/// A turn's core with the subagents unit among its units and a scripted model.
class WorkerReviewTest : public testing::TurnTest {
 protected:
  WorkerReviewTest() {
    units.push_back(subagents_unit());
    provider_runtime = models;
    models->set_capacity(ModelCapacity{.context_window = 16000, .output_limit = 4096});
    host->local_history.on_checkpoint = [](const ProjectRef&, const std::string&, const std::string&) {
      return Status{};
    };
    host->saved_changes.on_activity_detail_preview = [](bj::value&) -> Status { return {}; };
  }

  /// Prepares a turn of chat "c1" with the prompt, counted as active work.
  std::shared_ptr<PreparedTurn> prepare(std::string prompt) {
    auto prepared = prepare_turn(core, "c1", std::move(prompt), {}, {}, {}, parse(R"({"os":"linux"})"), "worklist");
    EXPECT_TRUE(prepared.has_value()) << prepared.error().display();
    begin_active_work(*core);
    return std::make_shared<PreparedTurn>(std::move(*prepared));
  }

  std::shared_ptr<RecordingProviderRuntime> models = std::make_shared<RecordingProviderRuntime>();
  std::shared_ptr<AppCore> core;
};

/// A registry with one Multi-Model worker of chat "c1" that answers
/// "running" to every other look and `settled` in between, so that each wait
/// ends and each later check finds it running again; after `runs_left`
/// running answers it reports `settled` for good. Stops are counted.
class AlternatingWorker final : public testing::PollingSubagents {
 public:
  explicit AlternatingWorker(int runs_left) : runs_left_(runs_left) {}
  std::vector<SubagentJobSnapshot> list_subagent_jobs(std::string_view) override {
    std::lock_guard lock(mutex_);
    const bool running = runs_left_ > 0 && (looks_++ % 2 == 0);
    if (running) --runs_left_;
    SubagentJobSnapshot job;
    job.id = "w1";
    job.name = "Worker";
    job.mode = "multi-model";
    job.status = running ? "running" : "completed";
    return {job};
  }
  Result<SubagentJobSnapshot> stop_subagent(std::string_view, std::string_view) override {
    std::lock_guard lock(mutex_);
    ++stops;
    return {};
  }
  int stops = 0;

 private:
  std::mutex mutex_;
  int runs_left_;
  int looks_ = 0;
};

TEST_F(WorkerReviewTest, AMultiModelPrimaryWaitsForItsRunningWorkerAndStopsItAfterThreeReviews) {
  struct Case {
    int runs;
    std::size_t requests;
    const char* status;
    int stops;
  };
  // One running look: one review continuation, then the turn completes.
  // Four: three continuations, then the worker is stopped and the turn fails.
  for (const Case& c : {Case{1, 2, "completed", 0}, Case{4, 4, "failed", 1}}) {
    SCOPED_TRACE(c.runs);
    auto worker = std::make_shared<AlternatingWorker>(c.runs);
    subagents = worker;
    core = open_turns();
    auto prepared = prepare("build it with the worker");
    prepared->turn->multi_model = TurnModelRecords{};
    for (std::size_t i = 0; i < c.requests; ++i) models->script(ScriptedTurn{.text = "primary"});
    run(run_chat_turn(core, prepared));

    const auto turns = models->turns();
    ASSERT_EQ(turns.size(), c.requests);
    const bj::array& resumed = turns[1].request.messages;
    EXPECT_TRUE(json::text_member(resumed.back().as_object(), "content")
                    .starts_with("[Internal review continuation 1 of 3 \u2014 not a new user request]\n"));
    EXPECT_EQ(json::text_member(resumed.at(resumed.size() - 2).as_object(), "role"), "assistant");
    const Message message = message_of(*core, prepared->turn->message_id);
    EXPECT_EQ(message.status, c.status);
    EXPECT_EQ(message.extra.at("reviewContinuations").to_number<int>(), static_cast<int>(c.requests) - 1);
    EXPECT_EQ(worker->stops, c.stops);
    if (c.stops) {
      EXPECT_EQ(message.error,
                std::string("The Primary ended its response 3 times while the Secondary assignment \u201cWorker\u201d "
                            "was still running. Wrenhollow stopped the assignment so no work continues unreviewed. "
                            "Review its changes in the change list, then send a follow-up or choose a different "
                            "Primary model."));
    }
    core.reset();
    models = std::make_shared<RecordingProviderRuntime>();
    models->set_capacity(ModelCapacity{.context_window = 16000, .output_limit = 4096});
    provider_runtime = models;
    (void)events->taken();
  }
}

}  // namespace
}  // namespace brackmoor::core
