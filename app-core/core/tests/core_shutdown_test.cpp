// The core's close sequence: its order on a healthy core, its bounded
// drain, and the short path of a core whose lock a failure left broken.
#include "app-core/core/core_shutdown.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tests/support/recording_subagents.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

namespace brackmoor::core {
namespace {

using testing::CoreTest;

/// A registry that notes its close in the test's journal.
class ClosingSubagents final : public testing::PollingSubagents {
 public:
  explicit ClosingSubagents(std::function<void(std::string)> note) : note_(std::move(note)) {}
  std::vector<SubagentJobSnapshot> list_subagent_jobs(std::string_view) override { return {}; }
  Result<SubagentJobSnapshot> stop_subagent(std::string_view, std::string_view) override {
    return std::unexpected(CoreError::invalid("Subagent was not found."));
  }
  Task<void> shutdown_subagents() override {
    note_("subagents");
    co_return;
  }

 private:
  std::function<void(std::string)> note_;
};

class CoreShutdownTest : public CoreTest {
 protected:
  void note(std::string step) {
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(step));
  }
  std::vector<std::string> journal() {
    std::lock_guard lock(mutex_);
    return journal_;
  }
  std::function<Task<void>()> closing_host() {
    return [this]() -> Task<void> {
      note("host");
      co_return;
    };
  }
  std::shared_ptr<AppCore> open_closing() {
    subagents = std::make_shared<ClosingSubagents>([this](std::string step) { note(std::move(step)); });
    return open_sample();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> journal_;
};

TEST_F(CoreShutdownTest, AHealthyCoreCancelsAnswersClosesItsJobsDrainsClosesTheHostAndSaves) {
  auto core = open_closing();
  const CancelHandle turn = add_running_turn(*core, "c1");
  auto approval = add_approval(*core, "a1", "c1");
  begin_active_work(*core);
  std::filesystem::remove(data / "workspace.json");
  // The drain gives up at its bound while the work stays counted.
  run(shutdown_core(core, closing_host(), std::chrono::milliseconds(30)));
  EXPECT_EQ(cancel_reason(turn), "Wrenhollow is closing.");
  EXPECT_EQ(run(approval.receive()), false);
  EXPECT_EQ(journal(), (std::vector<std::string>{"subagents", "host"}));
  EXPECT_TRUE(with_run_state(*core, [](RunState& state) { return state.closing; }));
  EXPECT_TRUE(data.exists("workspace.json")) << "the workspace is saved last";
  end_active_work(*core);
}

TEST_F(CoreShutdownTest, TheDrainEndsAsSoonAsNoWorkIsCounted) {
  auto core = open_closing();
  begin_active_work(*core);
  end_active_work(*core);
  // With no work counted the close does not wait for its (here endless) drain bound.
  run(shutdown_core(core, closing_host(), std::chrono::hours(24)));
  EXPECT_EQ(journal(), (std::vector<std::string>{"subagents", "host"}));
}

TEST_F(CoreShutdownTest, AnUnhealthyCoreOnlyCancelsItsTurnsAndClosesTheHost) {
  auto core = open_closing();
  const CancelHandle turn = add_running_turn(*core, "c1");
  try {
    auto held = testing::CoreLockAccess::run(*core).lock();
    throw std::runtime_error("failure while holding the run lock");
  } catch (const std::runtime_error&) {
  }
  ASSERT_FALSE(core_is_healthy(*core));
  std::filesystem::remove(data / "workspace.json");
  run(shutdown_core(core, closing_host()));
  EXPECT_EQ(cancel_reason(turn), "Wrenhollow is closing.");
  EXPECT_EQ(journal(), (std::vector<std::string>{"host"})) << "no job is closed and nothing is saved";
  EXPECT_FALSE(data.exists("workspace.json"));
}

}  // namespace
}  // namespace brackmoor::core
