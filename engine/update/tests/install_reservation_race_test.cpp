// The install reservation against requests arriving at the same time on
// other threads: a request admitted by the gate and a reservation never
// hold together (this test also runs under ThreadSanitizer).
#include "app-core/core/locked_steps.h"
#include "app-core/core/requests.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tests/support/scripted_mutations.h"
#include "app-core/core/update_install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace brackmoor::core {
namespace {

class InstallReservationRaceTest : public testing::CoreTest {};

TEST_F(InstallReservationRaceTest, AnAdmittedRequestAndTheReservationNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> admitted{0};
  std::atomic<int> reserved{0};
  std::shared_ptr<AppCore> core;
  work.mutations = std::make_shared<testing::ScriptedMutations>([&](std::string, bj::value) -> CoreCommandTask {
    inside.fetch_add(1);
    admitted.fetch_add(1);
    if (with_run_state(*core, [](RunState& run) { return run.update_installing; })) overlaps.fetch_add(1);
    std::this_thread::yield();
    inside.fetch_sub(1);
    co_return bj::value("mutated");
  });
  core = open_sample();
  mark_ready(*core);
  with_run_state(*core, [](RunState& run) { run.locked = false; });

  std::vector<std::thread> requesters;
  for (int thread = 0; thread < 4; ++thread) {
    requesters.emplace_back([&] {
      for (int request = 0; request < 200; ++request) (void)run(run_core_command(core, "mutate", bj::object()));
    });
  }
  std::atomic<bool> requesting{true};
  auto attempt_install = [&] {
    // The install is a request itself: counted in flight while it runs.
    with_run_state(*core, [](RunState& run) { ++run.inflight_requests; });
    {
      auto reservation = begin_update_install(core);
      if (reservation) {
        reserved.fetch_add(1);
        if (inside.load() != 0) overlaps.fetch_add(1);
        std::this_thread::yield();
        if (inside.load() != 0) overlaps.fetch_add(1);
      }
    }
    end_inflight_request(*core);
  };
  std::thread installer([&] {
    while (requesting.load()) attempt_install();
  });
  for (auto& thread : requesters) thread.join();
  requesting.store(false);
  installer.join();
  // Once nothing else is in flight, the reservation is granted.
  const int before = reserved.load();
  attempt_install();
  EXPECT_EQ(reserved.load(), before + 1);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(with_run_state(*core, [](RunState& run) { return run.inflight_requests; }), 0u);
  EXPECT_FALSE(with_run_state(*core, [](RunState& run) { return run.update_installing; }));
}

}  // namespace
}  // namespace brackmoor::core
