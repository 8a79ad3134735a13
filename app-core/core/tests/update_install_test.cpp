// The install reservation: granted only when nothing runs, held until it
// ends on every way out, and seen by the request gate meanwhile; and the
// catalogue refresh an update pass asks for through the same gate.
#include "app-core/core/update_install.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/requests.h"
#include "app-core/core/tests/support/core_test.h"

namespace brackmoor::core {
namespace {

using testing::CoreTest;

class UpdateInstallTest : public CoreTest {
 protected:
  void SetUp() override {
    // Uses the core member when an action arrives, so no host action may run before open_sample
    // has returned and set it.
    host->actions.on_host_action = [this](const std::string& method, const bj::object&,
                                          const HostActionContext&) -> Result<HostActionOutcome> {
      // Taken during the action, so the list shows both how many refreshes reached the host and
      // how many requests were in flight at each.
      refreshes_seen_inflight.push_back(with_run_state(*core, [](RunState& run) { return run.inflight_requests; }));
      return HostActionOutcome{.value = bj::value(method), .effects = {}};
    };
    core = open_sample();
    mark_ready(*core);
  }

  bool installing() {
    return with_run_state(*core, [](RunState& run) { return run.update_installing; });
  }

  std::shared_ptr<AppCore> core;
  std::vector<std::uint64_t> refreshes_seen_inflight;
};

TEST_F(UpdateInstallTest, TheReservationIsRefusedWhileAnythingRunsAndChangesNothing) {
  struct Case {
    const char* label;
    std::function<void(RunState&)> busy;
  };
  // Each case changes a single thing. For the running turn the mere entry for "c1" is enough,
  // since operator[] adds one. Two requests in flight are refused, whereas the next test is
  // granted its reservation with one.
  const Case cases[] = {
      {"a turn runs", [](RunState& run) { run.running["c1"]; }},
      {"a queued prompt is being started", [](RunState& run) { run.draining.insert("c2"); }},
      {"active work", [](RunState& run) { run.active_work = 1; }},
      {"a second request in flight", [](RunState& run) { run.inflight_requests = 2; }},
      {"locked", [](RunState& run) { run.locked = true; }},
      {"closing", [](RunState& run) { run.closing = true; }},
      {"not started", [](RunState& run) { run.ready = false; }},
      {"an install already", [](RunState& run) { run.update_installing = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new core for each case keeps the busy state of one case out of the next.
    core = open_sample();
    mark_ready(*core);
    with_run_state(*core, [&](RunState& run) {
      // Unlocked first, so that a refusal comes from the case's own change; the "locked" case sets
      // the flag again.
      run.locked = false;
      c.busy(run);
    });
    // The flag is compared with its earlier value and not with false, because the case of an
    // install already running starts at true.
    const bool before = installing();
    auto reservation = begin_update_install(core);
    ASSERT_FALSE(reservation);
    EXPECT_EQ(reservation.error().display(), kActiveWorkBeforeInstallText);
    EXPECT_EQ(installing(), before);
  }
}

TEST_F(UpdateInstallTest, TheReservationHoldsTheGateUntilItEnds) {
  with_run_state(*core, [](RunState& run) {
    run.locked = false;
    run.inflight_requests = 1;  // the install request itself
  });
  {
    // Lives in this inner block so that leaving it ends the reservation, which the check after the
    // block relies on.
    auto reservation = begin_update_install(core);
    ASSERT_TRUE(reservation) << reservation.error().display();
    EXPECT_TRUE(installing());
    EXPECT_TRUE(reservation->held());
    // Every other request is held meanwhile, a second reservation too.
    auto again = begin_update_install(core);
    // The refused attempt must not end the first reservation: the command sent after it is still
    // turned away.
    EXPECT_FALSE(again);
    auto held = run(run_core_command(core, "mutate", bj::object()));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().display(), kUpdateInstallingText);
  }
  EXPECT_FALSE(installing());
}

TEST_F(UpdateInstallTest, TheCatalogueRefreshIsCountedInFlightAndHeldWhileAnUpdateInstalls) {
  run(request_catalog_refresh(core));
  // The count is 1 while the host action runs and 0 again once the refresh is done, so the refresh
  // takes a place among the requests and gives it back.
  EXPECT_EQ(refreshes_seen_inflight, std::vector<std::uint64_t>{1});
  EXPECT_EQ(with_run_state(*core, [](RunState& run) { return run.inflight_requests; }), 0u);
  with_run_state(*core, [](RunState& run) { run.update_installing = true; });
  run(request_catalog_refresh(core));
  // Still one entry: the second refresh did not reach the host.
  EXPECT_EQ(refreshes_seen_inflight.size(), 1u);
}

TEST_F(UpdateInstallTest, ProjectIdsComeInTheWorkspacesOrder) {
  EXPECT_EQ(list_project_ids(*core), (std::vector<std::string>{"p1", "p2"}));
}

}  // namespace
}  // namespace brackmoor::core
