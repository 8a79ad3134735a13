// Holds every thread of a blocking pool until opened, so that the work a
// test starts meanwhile waits for its turn where the test can see it.
#pragma once

#include "common/async/blocking_pool.h"

#include <atomic>
#include <latch>
#include <memory>

namespace brackmoor::core::testing {

class PoolGate {
 public:
  PoolGate(common::async::BlockingPool& pool, int threads) : state_(std::make_shared<State>(threads)) {
    for (int i = 0; i < threads; ++i) {
      // Each hold keeps the latches alive: a thread may still be leaving
      // its wait when the gate itself is gone.
      pool.post([state = state_] {
        state->started.count_down();
        state->release.wait();
      });
    }
    state_->started.wait();
  }
  ~PoolGate() { open(); }
  void open() {
    if (!opened_.exchange(true)) state_->release.count_down();
  }

 private:
  struct State {
    explicit State(int threads) : started(threads) {}
    std::latch started;
    std::latch release{1};
  };
  std::shared_ptr<State> state_;
  std::atomic<bool> opened_{false};
};

}  // namespace brackmoor::core::testing
